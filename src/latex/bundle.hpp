#pragma once
// The LaTeX compile request a page posts: its main file, the wished engine and the files,
// read strictly from JSON; and the path rules that keep every entry inside the work directory.
// Pure functions over text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::latex {

struct BundleFile {
  std::string path;
  bool is_dir = false;
  std::string data;  // base64, as posted; decoded when the file is written
};

struct Bundle {
  std::string main;
  std::string engine;
  std::vector<BundleFile> files;
};

// None unless `body` is one JSON object with "main" and "engine" as strings and "files" as an
// array of objects that each have a string "path", and optionally a boolean "is_dir" and a
// string "data". Other keys are ignored; one of these given twice, or with another type (null
// included), makes the body unreadable.
std::optional<Bundle> read_bundle(std::string_view body);

// Not empty, not absolute, no ".." piece, no "." as the first piece, no NUL byte. Empty
// pieces and "." pieces further on are harmless: the path is then used as it is.
bool safe_relative_path(std::string_view path);

// The names along `path`: its pieces between "/" without the empty and the "." ones.
std::vector<std::string_view> path_names(std::string_view path);

// The final name of `main` (a trailing "." piece ignored) without its extension: the part
// before its last "." unless that dot is the first character; "main" when there is no name.
std::string tex_stem(std::string_view main);

}  // namespace zelto::latex
