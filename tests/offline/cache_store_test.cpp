/*
 * Exercises the disk cache of server answers: where its files lie, what counts as a hit, and how
 * entries are written, queued, wiped and kept apart by server. An entry is a pair of files named
 * by the digest of its key, a .meta with content type, key and time of storing, and a .body with
 * the bytes; a hit needs both. Many tests go past the store's own functions and edit, remove or
 * link these files between two writes. Queued answers are settled by a read, a direct write, a
 * flush or a change of server before the files are examined, or else polled for.
 */
#include "offline/cache_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "offline/outbox.hpp"
#include "platform/crypto.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// Gives the permission bits without the file type. A failed stat gives 0, which differs from the
// 0700 and 0600 expected below, so a missing file fails the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Counts entries of any kind, without descending. A missing directory makes the iterator throw,
// which fails the test.
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

// The parse result is dereferenced unchecked, so text has to be a valid URL.
Url url(const char* text) { return *Url::parse(text); }

class CacheStore : public ::testing::Test {
 protected:
  // Declared before state and therefore destroyed after it: answers that state still writes on its
  // way out find the temporary home in place.
  TempHome home;
  OfflineState state;
  void SetUp() override { open_offline_store(state, url("https://tasks.example.org")); }
  // Works out the expected directory by itself, from the first 16 hex digits of the origin's
  // SHA-256. It keeps naming the first server's directory after a test opens another one, whereas
  // paths follows the server that is open.
  fs::path root() const { return home.cache_dir() / "zelto" / crypto::sha256_hex("https://tasks.example.org").substr(0, 16); }
  // Needs an open server; without one cache_paths gives nothing and the dereference is undefined.
  CachePaths paths(std::string_view key) const { return *cache_paths(state, key); }
};

// --- cache root -------------------------------------------------------------------------

struct RootCase {
  const char* name;
  const char* server;
  // The text whose digest names the directory: the normalised origin, not the server as it was
  // typed.
  const char* hashed_origin;
};
// gtest finds this overload when it prints a parameter; otherwise it would show the raw bytes of
// the struct.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class CacheRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(CacheRoot, is_named_by_the_ascii_origin) {
  TempHome home;
  auto& c = GetParam();
  EXPECT_EQ(cache_root_for(url(c.server)),
            home.cache_dir() / "zelto" / crypto::sha256_hex(c.hashed_origin).substr(0, 16));
}

// The origin is the scheme, the host in lower case and a port that is not the scheme's default. So
// :443 under https and :80 under http fall away with path and query, while :8443 stays and gets a
// directory of its own.
INSTANTIATE_TEST_SUITE_P(Cases, CacheRoot, ::testing::Values(
    RootCase{"bare_origin", "https://tasks.example.org", "https://tasks.example.org"},
    RootCase{"explicit_default_port", "https://tasks.example.org:443", "https://tasks.example.org"},
    RootCase{"trailing_slash_and_path", "https://tasks.example.org/w/1?x=2", "https://tasks.example.org"},
    RootCase{"upper_case_host", "https://Tasks.Example.ORG", "https://tasks.example.org"},
    RootCase{"http_default_port", "http://10.0.0.5:80/", "http://10.0.0.5"},
    RootCase{"other_port", "https://tasks.example.org:8443", "https://tasks.example.org:8443"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheStore, opening_creates_private_directories) {
  EXPECT_EQ(mode_of(root()), 0700u);
  // Checked apart from the root, since a new directory does not inherit the mode of its parent.
  EXPECT_EQ(mode_of(root() / "http"), 0700u);
  EXPECT_EQ(**state.dir.lock(), root());
}

TEST_F(CacheStore, entries_are_named_by_the_digest_of_the_key) {
  auto p = paths("/api/boards/7");
  // The digest is taken of the key as given. It turns a path with slashes into one flat name of
  // fixed length.
  std::string digest = crypto::sha256_hex("/api/boards/7");
  EXPECT_EQ(p.meta, root() / "http" / (digest + ".meta"));
  EXPECT_EQ(p.body, root() / "http" / (digest + ".body"));
}

// --- reading ----------------------------------------------------------------------------

struct MetaCase {
  const char* name;
  std::optional<std::string> meta;  // none: no .meta file
  std::optional<std::string> body;  // none: no .body file
  std::optional<std::string> content_type;  // none: a miss
};
void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }

// CacheStore already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second copy of that base.
class CachedMeta : public CacheStore, public ::testing::WithParamInterface<MetaCase> {};

TEST_P(CachedMeta, decides_hit_and_content_type) {
  auto& c = GetParam();
  auto p = paths("k");
  // Written directly and not through write_cached, to build pairs that a write does not leave
  // behind, such as a .body alone.
  if (c.meta) write_text(p.meta, *c.meta);
  if (c.body) write_text(p.body, *c.body);
  auto hit = read_cached(state, "k");
  // Stops here when hit and expectation disagree, so the expected content type is dereferenced
  // only when there is one.
  ASSERT_EQ(hit.has_value(), c.content_type.has_value());
  if (hit) {
    EXPECT_EQ(hit->content_type, *c.content_type);
    EXPECT_EQ(hit->body, *c.body);
  }
}

// A miss takes a missing file or a .meta that does not parse. One that parses but has the wrong
// shape still hits, with application/octet-stream as its type, and so does one without a key. An
// empty body is a hit with no bytes.
INSTANTIATE_TEST_SUITE_P(Cases, CachedMeta, ::testing::Values(
    MetaCase{"string_content_type", R"({"content_type":"text/html","key":"k"})", "<p>", "text/html"},
    MetaCase{"no_content_type", R"({"key":"k"})", "b", "application/octet-stream"},
    MetaCase{"numeric_content_type", R"({"content_type":42})", "b", "application/octet-stream"},
    MetaCase{"meta_not_an_object", R"(["text/html"])", "b", "application/octet-stream"},
    MetaCase{"meta_not_json", R"({"content_type":)", "b", std::nullopt},
    MetaCase{"meta_missing", std::nullopt, "b", std::nullopt},
    MetaCase{"body_missing", R"({"content_type":"text/html"})", std::nullopt, std::nullopt},
    MetaCase{"empty_body", R"({"content_type":"text/plain"})", "", "text/plain"}),
    [](const auto& info) { return std::string(info.param.name); });

struct JsonCase {
  const char* name;
  const char* content_type;
  const char* body;
  std::optional<nlohmann::json> expected;
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class CachedJson : public CacheStore, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(CachedJson, needs_a_json_content_type_and_body) {
  auto& c = GetParam();
  // write_cached takes any type and body; write_cached_json would set the type itself and could
  // not store a broken body.
  write_cached(state, "k", c.content_type, c.body);
  EXPECT_EQ(read_cached_json(state, "k"), c.expected);
}

// A charset parameter and a +json suffix both count as JSON. The type is compared with case, so
// application/JSON misses even though its body would parse.
INSTANTIATE_TEST_SUITE_P(Cases, CachedJson, ::testing::Values(
    JsonCase{"html", "text/html", R"({"a":1})", std::nullopt},
    JsonCase{"json_with_charset", "application/json; charset=utf-8", R"({"a":1})", nlohmann::json{{"a", 1}}},
    JsonCase{"vendor_json", "application/vnd.api+json", "[1,2]", nlohmann::json{1, 2}},
    JsonCase{"upper_case_type", "application/JSON", R"({"a":1})", std::nullopt},
    JsonCase{"json_type_bad_body", "application/json", "{\"a\":", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- writing ----------------------------------------------------------------------------

TEST_F(CacheStore, json_round_trips_as_application_json) {
  write_cached_json(state, "/api/workspaces", {{"workspaces", nlohmann::json::array()}});
  auto hit = read_cached(state, "/api/workspaces");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->content_type, "application/json");
  EXPECT_EQ(hit->body, R"({"workspaces":[]})");
}

TEST_F(CacheStore, second_write_replaces_the_pair_with_a_later_stored_at) {
  // Group 1 is the content type, group 2 the time stamp. The stamp has fixed width, runs from year
  // to microseconds and is in UTC, so comparing two of them as text compares the times.
  std::regex shape(R"re(\{"content_type":"([^"]*)","key":"k","stored_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"\})re");
  write_cached(state, "k", "text/plain", "first");
  std::string first_meta = read_text(paths("k").meta);
  write_cached(state, "k", "text/html", "second");
  std::string second_meta = read_text(paths("k").meta);

  // The matches point into first_meta and second_meta, which have to outlive them.
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(first_meta, first, shape)) << first_meta;
  ASSERT_TRUE(std::regex_match(second_meta, second, shape)) << second_meta;
  EXPECT_EQ(second[1], "text/html");
  EXPECT_GT(second[2].str(), first[2].str());
  EXPECT_EQ(read_text(paths("k").body), "second");
  EXPECT_EQ(files_in(root() / "http"), 2u);  // no temporary file left beside them
  EXPECT_EQ(mode_of(paths("k").meta), 0600u);
  EXPECT_EQ(mode_of(paths("k").body), 0600u);
}

TEST_F(CacheStore, rewrite_keeps_the_body_only_when_it_is_byte_for_byte_the_same) {
  write_cached(state, "k", "text/plain", "first");
  std::string first_meta = read_text(paths("k").meta);
  write_cached(state, "k", "text/plain", "first");
  EXPECT_EQ(read_text(paths("k").body), "first");
  // The two texts can differ only in the stamp, so comparing them whole compares the times of
  // storing.
  EXPECT_GT(read_text(paths("k").meta), first_meta);  // a later stored_at all the same

  write_cached(state, "k", "text/plain", "fir5t");  // same length, other bytes
  EXPECT_EQ(read_text(paths("k").body), "fir5t");
  // An empty body is still a body: the file stays, with no bytes, and the count below remains two.
  write_cached(state, "k", "text/plain", "");
  EXPECT_EQ(read_text(paths("k").body), "");
  EXPECT_EQ(files_in(root() / "http"), 2u);
}

// The store remembers what it wrote so that an answer stored again is not read back; a
// .body changed behind its back must still be written again.
struct DiskChange {
  const char* name;
  // Gets the path of the .body and leaves it different from what the store last wrote.
  std::function<void(const fs::path& body)> change;
};
class CacheStoreDiskChange : public CacheStore, public ::testing::WithParamInterface<DiskChange> {};

TEST_P(CacheStoreDiskChange, is_undone_by_the_next_write) {
  write_cached(state, "k", "text/plain", "first");
  write_cached(state, "k", "text/plain", "first");  // now known
  GetParam().change(paths("k").body);
  // The same answer once more: a store relying on its memory alone would skip the body and leave
  // the changed file there.
  write_cached(state, "k", "text/plain", "first");
  EXPECT_EQ(read_text(paths("k").body), "first");
  EXPECT_EQ(read_cached(state, "k")->body, "first");
}

// Apart from the removal, each change puts in five bytes for five, so the file size gives nothing
// away.
INSTANTIATE_TEST_SUITE_P(
    Changes, CacheStoreDiskChange,
    ::testing::Values(
        DiskChange{"edited_in_place_same_length", [](const fs::path& body) { write_text(body, "fir5t"); }},
        DiskChange{"edited_with_its_times_put_back",
                   [](const fs::path& body) {
                     // With size and modification time both as before, neither shows the edit. On
                     // POSIX the change time of the file still moves, as it cannot be set back
                     // this way.
                     auto time = fs::last_write_time(body);
                     write_text(body, "fir5t");
                     fs::last_write_time(body, time);
                   }},
        DiskChange{"replaced_by_another_file",
                   [](const fs::path& body) {
                     // The rename puts a different file under the old name, again with the same
                     // length.
                     write_text(body.string() + ".new", "fir5t");
                     fs::rename(body.string() + ".new", body);
                   }},
        DiskChange{"removed", [](const fs::path& body) { fs::remove(body); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheStore, racing_writes_of_one_key_leave_the_last_body_written) {
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  // The thread keeps a reference to body, so only a string that outlives the join may be passed,
  // as a and b do; a temporary would dangle.
  auto writer = [&](const std::string& body) {
    return std::thread([&] {
      for (int i = 0; i < 300; ++i) write_cached(state, "k", "text/plain", body);
    });
  };
  std::thread first = writer(a), second = writer(b);
  first.join();
  second.join();
  // Either body may have won. Had the race left the store remembering a while the file held b,
  // this write would pass for a repeat and the file would stay b.
  write_cached(state, "k", "text/plain", a);
  EXPECT_EQ(read_text(paths("k").body), a);
  write_cached(state, "k", "text/plain", b);
  EXPECT_EQ(read_text(paths("k").body), b);
}

// Storing again writes only the time stamp in place; whatever else the .meta holds by then
// must end up replaced whole, and a link in its place is never written through.
struct StaleMeta {
  const char* name;
  // Spoils the .meta before the second write. The second path is a file beyond the cache root,
  // which only the link case uses.
  std::function<void(const fs::path& meta, const fs::path& outside)> spoil;
};
void PrintTo(const StaleMeta& c, std::ostream* os) { *os << c.name; }

class CacheStoreStaleMeta : public CacheStore, public ::testing::WithParamInterface<StaleMeta> {};

TEST_P(CacheStoreStaleMeta, is_replaced_by_a_whole_new_one) {
  write_cached(state, "k", "text/plain", "x");
  fs::path outside = home.cache_dir() / "outside";
  const std::string outside_text = read_text(paths("k").meta);  // could take the time stamp
  // The outside file holds a genuine .meta text, so a check of the content alone would let the
  // stamp be written into it; the link itself has to be noticed.
  write_text(outside, outside_text);
  GetParam().spoil(paths("k").meta, outside);
  // For a link the text is left empty, because reading it would give the outside file's content.
  std::string spoiled = fs::is_symlink(paths("k").meta) ? "" : read_text(paths("k").meta);

  write_cached(state, "k", "text/plain", "x");
  std::string meta = read_text(paths("k").meta);
  EXPECT_NE(meta, spoiled);
  EXPECT_TRUE(meta.starts_with(R"({"content_type":"text/plain","key":"k","stored_at":")")) << meta;
  // With these arguments parse reports bad text as a discarded value and does not throw.
  EXPECT_FALSE(nlohmann::json::parse(meta, nullptr, false).is_discarded()) << meta;
  EXPECT_FALSE(fs::is_symlink(paths("k").meta));
  EXPECT_EQ(read_text(outside), outside_text) << "written through the link";
  EXPECT_EQ(mode_of(paths("k").meta), 0600u);
}

// Two cases keep the length of the genuine text, so checking the size alone would let the stamp go
// into a wrong .meta.
INSTANTIATE_TEST_SUITE_P(Cases, CacheStoreStaleMeta, ::testing::Values(
    StaleMeta{"same_length_other_type", [](const fs::path& meta, const fs::path&) {
      std::string text = read_text(meta);
      // Both types have ten characters, so the stamp stays at its old offset and only the type is
      // wrong.
      text.replace(text.find("text/plain"), 10, "text/plaim");
      write_text(meta, text);
    }},
    StaleMeta{"same_length_garbage", [](const fs::path& meta, const fs::path&) {
      write_text(meta, std::string(read_text(meta).size(), '#'));
    }},
    StaleMeta{"shorter", [](const fs::path& meta, const fs::path&) { write_text(meta, "{}"); }},
    StaleMeta{"longer", [](const fs::path& meta, const fs::path&) { write_text(meta, read_text(meta) + " "); }},
    StaleMeta{"missing", [](const fs::path& meta, const fs::path&) { fs::remove(meta); }},
    StaleMeta{"link_to_a_file_outside", [](const fs::path& meta, const fs::path& outside) {
      // create_symlink fails on a name that exists, so the old file goes first.
      fs::remove(meta);
      fs::create_symlink(outside, meta);
    }}), [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheStore, files_are_private_whatever_the_umask) {
  // A umask of 0 takes nothing away, so 0600 has to come from the store itself. The umask belongs
  // to the whole process and is put back straight after the write.
  mode_t old = ::umask(0);
  write_cached(state, "k", "text/plain", "x");
  ::umask(old);
  EXPECT_EQ(mode_of(paths("k").meta), 0600u);
  EXPECT_EQ(mode_of(paths("k").body), 0600u);
}

TEST_F(CacheStore, failed_body_write_leaves_no_meta) {
  fs::create_directories(paths("k").body);  // a directory: the rename over it fails
  write_cached(state, "k", "text/plain", "x");
  // A .meta without its body would announce an answer that was never stored, so the failure of the
  // body has to keep it from being written.
  EXPECT_FALSE(fs::exists(paths("k").meta));
  EXPECT_FALSE(read_cached(state, "k"));
}

TEST_F(CacheStore, keys_that_are_not_utf8_are_still_stored) {
  // The bytes ff and fe never occur in UTF-8, and nlohmann::json throws on such text in a default
  // dump. The .meta records the key, so writing it has to cope with them.
  std::string key = "/api/boards/\xff\xfe";
  write_cached(state, key, "text/plain", "x");
  auto hit = read_cached(state, key);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, "x");
}

// Readers see an entry whole in its old or its new form, never a mix, and its content type
// whatever the state of the time stamp written in place.
TEST_F(CacheStore, concurrent_readers_never_see_a_partial_body) {
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  // The entry has to exist before the reader starts, or an early miss would be counted as torn.
  write_cached(state, "k", "text/plain", a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Round 0 writes b over the a stored above, so every round changes the body and none is a mere
    // repeat.
    for (int i = 0; i < 200; ++i) write_cached(state, "k", "text/plain", i % 2 ? a : b);
    done = true;
  });
  int torn = 0;
  while (!done) {
    auto hit = read_cached(state, "k");
    // A miss counts as torn too: replacing an entry must not leave a moment without one.
    if (!hit || (hit->body != a && hit->body != b) || hit->content_type != "text/plain") ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

// --- answers queued for the disk --------------------------------------------------------

// Polls, for a queued write that lands by itself; the limit is far beyond its moment.
bool becomes_true(const std::function<bool()>& test) {
  // Allows at least 1000 times 5 ms, about five seconds, and returns as soon as the test holds.
  // The call after the loop catches a change during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (test()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return test();
}

TEST_F(CacheStore, queued_answer_is_read_at_once_and_reaches_the_disk_by_itself) {
  write_cached_soon(state, "read", "application/json", R"({"n":1})");
  auto hit = read_cached(state, "read");  // the read writes it out first
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->content_type, "application/json");
  EXPECT_EQ(hit->body, R"({"n":1})");

  write_cached_soon(state, "left", "text/plain", "alone");
  // Looks at the file system and not through read_cached, because a read would itself write the
  // queue out. Waiting for the .meta counts on the body having landed before it.
  EXPECT_TRUE(becomes_true([&] { return fs::exists(paths("left").meta); }));
  EXPECT_EQ(read_text(paths("left").body), "alone");
  std::regex shape(R"re(\{"content_type":"text/plain","key":"left","stored_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"\})re");
  EXPECT_TRUE(std::regex_match(read_text(paths("left").meta), shape)) << read_text(paths("left").meta);
  EXPECT_EQ(mode_of(paths("left").body), 0600u);
}

TEST_F(CacheStore, queued_answers_of_one_key_leave_the_last_one) {
  for (int i = 0; i <= 100; ++i) write_cached_soon(state, "k", "text/plain", "answer " + std::to_string(i));
  // After the flush the files can be read without polling. Earlier answers may have reached the
  // disk on the way, so only the last, number 100, is checked.
  state.writes->flush();
  EXPECT_EQ(read_text(paths("k").body), "answer 100");
  EXPECT_EQ(files_in(root() / "http"), 2u);
}

// A write made at once (an offline patch) is newer than any answer queued before it.
TEST_F(CacheStore, write_made_at_once_is_not_undone_by_an_answer_queued_before_it) {
  write_cached_soon(state, "k", "application/json", R"({"from":"server"})");
  write_cached_soon(state, "other", "application/json", R"({"other":true})");
  write_cached(state, "k", "application/json", R"({"from":"patch"})");
  EXPECT_EQ(read_text(paths("other").body), R"({"other":true})");  // written before it
  // Gives a late flush time to put the server's answer back; the flush after it covers anything
  // still queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past any flush still due
  state.writes->flush();
  EXPECT_EQ(read_text(paths("k").body), R"({"from":"patch"})");
}

// After a sign-out nothing of the signed-out user's answers may come back to the disk.
TEST_F(CacheStore, wipe_drops_what_is_queued) {
  write_cached_soon(state, "/api/boards/1", "application/json", R"({"id":"1"})");
  // Deleting the files is not enough: a flush afterwards would create the pair anew, so the queue
  // has to be emptied too.
  wipe_offline_data(state);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state.writes->flush();
  EXPECT_EQ(files_in(root() / "http"), 0u);
  EXPECT_FALSE(read_cached(state, "/api/boards/1"));
}

TEST_F(CacheStore, queued_answers_go_to_their_own_server_and_are_written_at_the_end) {
  write_cached_soon(state, "k", "text/plain", "first server");
  // Taken before the switch, because paths answers for whichever server is open.
  auto first = paths("k");
  open_offline_store(state, url("https://other.example.org"));
  // Read without polling, so the old server's queue has to be on disk by the time
  // open_offline_store returns.
  EXPECT_EQ(read_text(first.body), "first server");
  EXPECT_FALSE(read_cached(state, "k"));

  fs::path body;
  {
    OfflineState last;
    open_offline_store(last, url("https://last.example.org"));
    // Copied out of the block, since last no longer exists when the file is looked for.
    body = cache_paths(last, "k")->body;
    write_cached_soon(last, "k", "text/plain", "at exit");
  }
  // Written by the destructor, or by a flush that was already running when the state went.
  EXPECT_TRUE(becomes_true([&] { return fs::exists(body); }));
  EXPECT_EQ(read_text(body), "at exit");
}

// --- wiping and switching servers ----------------------------------------------------------

TEST_F(CacheStore, wipe_leaves_empty_private_directories) {
  write_cached(state, "k", "text/plain", "x");
  // Creates outbox.json, confirmed below before the wipe, so that its absence afterwards shows a
  // removal.
  push_outbox(state, {"POST", "/api/notifications/read-all", std::nullopt, ""});
  state.refused.lock()->push_back({"Task", 404});
  ASSERT_TRUE(fs::exists(root() / "outbox.json"));

  wipe_offline_data(state);

  EXPECT_EQ(files_in(root()), 1u);  // http only
  EXPECT_EQ(files_in(root() / "http"), 0u);
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(root() / "http"), 0700u);
  EXPECT_EQ(pending_count(state), 0u);
  EXPECT_TRUE(state.refused.lock()->empty());
  EXPECT_FALSE(read_cached(state, "k"));
}

TEST_F(CacheStore, second_server_leaves_the_first_directory_in_place) {
  write_cached(state, "k", "text/plain", "first server");
  auto first = paths("k");
  open_offline_store(state, url("https://other.example.org"));
  EXPECT_TRUE(fs::exists(first.body));
  EXPECT_EQ(read_text(first.body), "first server");
  // The same key under another origin lies in another directory, so the first server's answer must
  // not be served here.
  EXPECT_FALSE(read_cached(state, "k"));
  EXPECT_NE(paths("k").body, first.body);
}

TEST_F(CacheStore, without_a_server_reads_miss_and_writes_do_nothing) {
  write_cached(state, "k", "text/plain", "x");
  open_offline_store(state, std::nullopt);
  // With no server open there is no directory behind this list or the outbox. The wipe below must
  // still leave both empty.
  state.refused.lock()->push_back({"Task", 404});
  push_outbox(state, {"POST", "/api/notifications/read-all", std::nullopt, ""});
  EXPECT_FALSE(cache_paths(state, "k"));
  EXPECT_FALSE(read_cached(state, "k"));
  // With no root there is nowhere to put j, and the call has to return without writing or failing.
  write_cached(state, "j", "text/plain", "y");
  EXPECT_EQ(files_in(root() / "http"), 2u);  // only the first entry, from before

  wipe_offline_data(state);
  EXPECT_EQ(pending_count(state), 0u);
  EXPECT_TRUE(state.refused.lock()->empty());
  EXPECT_TRUE(fs::exists(root() / "http"));  // no root: nothing on disk is touched
}

}  // namespace
}  // namespace zelto
