#pragma once
// A service double on a private session bus: owns a well-known name, serves one interface at
// one object path and answers its calls on a thread of its own.

#include <functional>
#include <string>

#include "support/private_bus.hpp"

typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace zelto::testing {

class BusDouble {
 public:
  // Runs on the double's thread; answers `invocation` itself.
  using Handler =
      std::function<void(const char* sender, const char* method, GVariant* parameters, GDBusMethodInvocation*)>;

  // `introspection` holds the served interface as the first of its node.
  BusDouble(const PrivateBus& bus, const std::string& name, const std::string& path, const char* introspection,
            Handler handler);
  ~BusDouble();
  BusDouble(const BusDouble&) = delete;
  BusDouble& operator=(const BusDouble&) = delete;

  // A signal from the double's connection, to `destination` only or (empty) to everyone.
  void emit(const std::string& destination, const std::string& path, const char* interface, const char* member,
            GVariant* parameters);

 private:
  Handler handler_;
  GDBusConnection* connection_ = nullptr;
  LoopThread loop_;
};

}  // namespace zelto::testing
