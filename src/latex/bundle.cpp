/*
 * Reads a compile request from JSON parser events into a Bundle, and takes paths apart at their
 * slashes. The reader is a state machine: `at_` tells which container is open, `field_` which key
 * awaits its value, and a depth counter passes over ignored values. A callback that returns false
 * stops the parse, and read_bundle gives a result only once the top-level object has closed. The
 * path functions share one splitter and keep no state.
 */
#include "latex/bundle.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace zelto::latex {
namespace {

using nlohmann::json;

// Builds the Bundle straight from the parser's events: no document tree of a body that may be
// hundreds of megabytes, and each known key is seen as it comes, so a repeated one is caught.
class BundleReader : public nlohmann::json_sax<json> {
 public:
  // Null and numbers fit no known key, so they pass only as an ignored value or inside one.
  bool null() override { return scalar(); }
  bool boolean(bool value) override {
    if (skipping()) return true;
    if (at_ == At::file && field_ == Field::is_dir) {
      file().is_dir = value;
      return true;
    }
    return scalar();
  }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  // Moves the parser's string into the member that the state points at, which spares a copy of
  // large file data. A string given for "files" or "is_dir" finds no target and is refused by
  // scalar().
  bool string(string_t& value) override {
    if (skipping()) return true;
    std::string* target = nullptr;
    if (at_ == At::bundle && field_ == Field::main) target = &bundle_.main;
    if (at_ == At::bundle && field_ == Field::engine) target = &bundle_.engine;
    if (at_ == At::file && field_ == Field::path) target = &file().path;
    if (at_ == At::file && field_ == Field::data) target = &file().data;
    if (!target) return scalar();
    *target = std::move(value);
    return true;
  }

  bool start_object(std::size_t) override {
    // A container that is an ignored value, or lies within one, is only counted; its keys and
    // scalars are not looked at.
    if (skipping() || field_ == Field::other) return skip_one_more();
    if (at_ == At::start) return enter(At::bundle);
    if (at_ == At::files) {
      bundle_.files.emplace_back();
      // Each file starts with a clear record, so "path" in two files is no repetition.
      file_seen_ = {};
      return enter(At::file);
    }
    return false;
  }
  bool start_array(std::size_t) override {
    if (skipping() || field_ == Field::other) return skip_one_more();
    if (at_ == At::bundle && field_ == Field::files) return enter(At::files);
    return false;
  }
  bool end_object() override {
    if (skipping()) return skip_one_less();
    if (at_ == At::file) {
      // Only the path is required; the other two members keep their defaults.
      if (!file_seen_[index(Field::path)]) return false;
      return enter(At::files);
    }
    // The top-level object: the parser refuses anything after it.
    if (!seen_[index(Field::main)] || !seen_[index(Field::engine)] || !seen_[index(Field::files)]) return false;
    return enter(At::done);
  }
  bool end_array() override {
    if (skipping()) return skip_one_less();
    return enter(At::bundle);  // only the files array is ever entered
  }
  // A known key is marked when its name arrives, before its value. Ignored keys may repeat, since
  // they return before the marking.
  bool key(string_t& name) override {
    if (skipping()) return true;
    field_ = at_ == At::bundle ? bundle_field(name) : file_field(name);
    if (field_ == Field::other) return true;
    auto& seen = at_ == At::bundle ? seen_ : file_seen_;
    if (seen[index(field_)]) return false;
    seen[index(field_)] = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Moves the result out, so it can be taken once.
  std::optional<Bundle> take() {
    if (at_ != At::done) return std::nullopt;
    return std::move(bundle_);
  }

 private:
  enum class At { start, bundle, files, file, done };
  // The first six values index the seen arrays, so a new known key goes before `other`, and the
  // arrays must grow with it.
  enum class Field : std::uint8_t { main, engine, files, path, is_dir, data, other, none };

  // Names count only at their own level: "path" at the top is ignored, and so is "main" inside a
  // file.
  static Field bundle_field(std::string_view name) {
    if (name == "main") return Field::main;
    if (name == "engine") return Field::engine;
    if (name == "files") return Field::files;
    return Field::other;
  }
  static Field file_field(std::string_view name) {
    if (name == "path") return Field::path;
    if (name == "is_dir") return Field::is_dir;
    if (name == "data") return Field::data;
    return Field::other;
  }
  static std::size_t index(Field f) { return static_cast<std::size_t>(f); }

  BundleFile& file() { return bundle_.files.back(); }
  bool skipping() const { return skip_depth_ > 0; }
  // A scalar is fine only as the value of an ignored key.
  bool scalar() { return skipping() || field_ == Field::other; }
  bool skip_one_more() {
    ++skip_depth_;
    return true;
  }
  // For {"x":[{}]} the depth goes 1, 2, 1, 0. At 0 the ignored value has ended and reading resumes
  // in the container around it.
  bool skip_one_less() {
    if (--skip_depth_ == 0) field_ = Field::none;
    return true;
  }
  // The pending key belongs to the container being left, so it is cleared with each move.
  bool enter(At at) {
    at_ = at;
    field_ = Field::none;
    return true;
  }

  At at_ = At::start;
  Field field_ = Field::none;  // the key whose value comes next
  std::size_t skip_depth_ = 0;  // inside the value of an ignored key
  std::array<bool, 6> seen_{}, file_seen_{};
  Bundle bundle_;
};

// The path's pieces between "/" (empty ones too).
template <typename F>
void for_each_piece(std::string_view path, F f) {
  // Without a further slash, substr takes the whole rest, so the last piece is passed on before
  // the return. "a//b/" gives "a", "", "b" and "".
  for (;;) {
    auto slash = path.find('/');
    f(path.substr(0, slash));
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::optional<Bundle> read_bundle(std::string_view body) {
  BundleReader reader;
  if (!json::sax_parse(body, &reader)) return std::nullopt;
  return reader.take();
}

bool safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  // The splitter cannot be left early, so the verdict is gathered in a flag. "a/./b" and "a//b"
  // pass; "./a" and "a/../b" do not.
  bool first = true, safe = true;
  for_each_piece(path, [&](std::string_view piece) {
    if (piece == ".." || (first && piece == ".")) safe = false;
    first = false;
  });
  return safe;
}

// The views point into the caller's text and are valid only as long as it is.
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  for_each_piece(path, [&](std::string_view piece) {
    if (!piece.empty() && piece != ".") names.push_back(piece);
  });
  return names;
}

std::string tex_stem(std::string_view main) {
  auto names = path_names(main);
  // A path ending in ".." names a folder and offers no file name to derive the stem from.
  if (names.empty() || names.back() == "..") return "main";
  std::string_view name = names.back();
  auto dot = name.rfind('.');
  // "src/thesis.v2.tex" gives "thesis.v2", while ".tex" stays whole.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace zelto::latex
