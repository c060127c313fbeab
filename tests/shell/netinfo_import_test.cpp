/*
 * Checks how network ids and names are pulled out of a keyed archive and written to a JSON cache
 * file. The small builders assemble a plist tree, encode() turns it into binary and XML and frees
 * it, and parse_network_info has to find the same pairs in both forms. The tests further down go
 * through import_network_info, which reads networkinfo.dat from a directory and writes the cache
 * file even when nothing can be read from the input.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "main/netinfo_import.h"
#include "test_support/temp_dir.h"
#include "util/files.h"

using korvane::test::TempDir;

namespace korvane {
namespace {

// Small builders for keyed archives; every node ends up owned by the root.
plist_t num(uint64_t v) { return plist_new_uint(v); }
plist_t neg(int64_t v) { return plist_new_uint(static_cast<uint64_t>(v)); }  // stored signed
plist_t str(const char* s) { return plist_new_string(s); }
plist_t uid(uint64_t i) { return plist_new_uid(i); }
plist_t dict(std::vector<std::pair<const char*, plist_t>> items) {
  plist_t d = plist_new_dict();
  for (auto& [k, v] : items) plist_dict_set_item(d, k, v);
  return d;
}
plist_t arr(std::vector<plist_t> items) {
  plist_t a = plist_new_array();
  for (auto* v : items) plist_array_append_item(a, v);
  return a;
}
// "$top" names object 1, but many cases put their dictionary at index 0 and still expect its pair,
// so the result must not depend on following "$top" alone.
plist_t archive(std::vector<plist_t> objects) {
  return dict({{"$archiver", str("NSKeyedArchiver")},
               {"$version", num(100000)},
               {"$objects", arr(std::move(objects))},
               {"$top", dict({{"root", uid(1)}})}});
}

struct Encoded {
  std::string binary, xml;
};

// Consumes the tree: root is freed at the end, so a node can be encoded once and must not be used
// afterwards.
Encoded encode(plist_t root) {
  char* buf = nullptr;
  uint32_t len = 0;
  Encoded out;
  // The library allocates buf and sets len. The length has to be passed to assign because binary
  // output contains NUL bytes, at which a plain C string would stop.
  plist_to_bin(root, &buf, &len);
  out.binary.assign(buf, len);
  plist_to_bin_free(buf);
  plist_to_xml(root, &buf, &len);
  out.xml.assign(buf, len);
  plist_to_xml_free(buf);
  plist_free(root);
  return out;
}

// root is a bare pointer that encode() releases when the case runs.
struct ImportCase {
  const char* name;
  plist_t root;
  NetworkNames expected;
};

TEST(NetworkInfoImport, PairsFoundInBinaryAndXmlArchives) {
  // 26 is 0x1a, and ids are written as 16 hexadecimal digits with leading zeros.
  const std::string id26 = "000000000000001a";
  // The expected values follow one walk over the objects: a "nwid" or "name" key arms a slot, a
  // later integer or string fills it, and the finished pair is recorded at the next visit or at
  // the end. For "armed slot takes the next integer anywhere", -5 reads as 0 and leaves the slot
  // armed, the 7 in the following array fills it, and "Late" is recorded under 0000000000000007.
  // Many cases end in str("x") to provide that next visit.
  ImportCase cases[] = {
      {"id before name, both by reference",
       archive({str("$null"), dict({{"nwid", uid(3)}, {"name", uid(2)}}), str("Office"), num(26)}),
       {{id26, "Office"}}},
      {"name before id, inline",
       archive({str("$null"), dict({{"name", str("Office")}, {"nwid", num(26)}}), str("x")}),
       {{id26, "Office"}}},
      {"completed by the very last value: still recorded",
       archive({str("$null"), dict({{"nwid", num(26)}, {"name", str("Office")}})}),
       {{id26, "Office"}}},
      {"completed by the very last value, by reference",
       archive({str("$null"), dict({{"name", uid(2)}, {"nwid", uid(3)}}), str("Office"), num(26)}),
       {{id26, "Office"}}},
      {"armed but incomplete at the end: nothing", archive({dict({{"nwid", num(26)}, {"name", num(3)}})}), {}},
      {"recorded on entry to the next visit, even a boolean",
       archive({dict({{"nwid", num(26)}, {"name", str("Office")}}), plist_new_bool(1)}),
       {{id26, "Office"}}},
      {"nwid 0 never produces an entry",
       archive({dict({{"nwid", num(0)}, {"name", str("Zero")}}), str("x"), str("y")}),
       {}},
      {"negative nwid reads as 0 and stays armed",
       archive({dict({{"nwid", neg(-5)}, {"name", str("Neg")}}), str("x"), str("y")}),
       {}},
      {"armed slot takes the next integer anywhere",
       archive({dict({{"nwid", neg(-5)}, {"name", str("Late")}}), arr({num(7)}), str("x")}),
       {{"0000000000000007", "Late"}}},
      {"second name replaces the first",
       archive({dict({{"name", str("First")}}), dict({{"name", str("Second")}, {"nwid", num(26)}}), str("x")}),
       {{id26, "Second"}}},
      {"other keys are skipped", archive({dict({{"ssid", num(99)}, {"title", str("T")}}), str("x")}), {}},
      {"a string outside a pending name is ignored",
       archive({dict({{"nwid", num(26)}}), str("Stray"), dict({{"name", str("Real")}}), str("x")}),
       {{id26, "Real"}}},
      {"two networks",
       archive({dict({{"nwid", num(0x0056c2e21c000001ULL)}, {"name", str("Lab")}}),
                dict({{"nwid", num(26)}, {"name", str("Office")}}), str("x")}),
       {{id26, "Office"}, {"0056c2e21c000001", "Lab"}}},
      {"same id again: the later pair wins",
       archive({dict({{"nwid", num(26)}, {"name", str("Old")}}), dict({{"nwid", num(26)}, {"name", str("New")}}),
                str("x")}),
       {{id26, "New"}}},
      {"UID out of range is ignored", archive({dict({{"nwid", uid(99)}, {"name", str("N")}}), str("x")}), {}},
      {"reference cycle terminates",
       archive({dict({{"nwid", num(26)}, {"name", uid(1)}}), arr({uid(0), uid(1), str("Loop")}), str("x")}),
       {{id26, "Loop"}}},
      {"self reference terminates", archive({arr({uid(0), uid(0)}), str("x")}), {}},
      {"root without $objects", dict({{"$top", num(1)}}), {}},
      {"$objects not an array", dict({{"$objects", dict({{"nwid", num(26)}, {"name", str("N")}})}}), {}},
      {"root not a dictionary", arr({dict({{"nwid", num(26)}, {"name", str("N")}}), str("x")}), {}},
  };
  for (auto& c : cases) {
    // Each tree is encoded once and both results are compared, since encode() has freed c.root by
    // the time it returns.
    const Encoded data = encode(c.root);
    EXPECT_EQ(parse_network_info(data.binary), c.expected) << c.name << " (binary)";
    EXPECT_EQ(parse_network_info(data.xml), c.expected) << c.name << " (XML)";
  }
}

TEST(NetworkInfoImport, IdsAboveTheSignedRangeAreUnsigned) {
  // 2^64 - 5 written as an unsigned number is an ID; -5 is not.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>$objects</key><array>"
      "<dict><key>nwid</key><integer>18446744073709551611</integer><key>name</key><string>Big</string></dict>"
      "<string>x</string></array></dict></plist>";
  // 18446744073709551611 is 2^64 - 5, or fffffffffffffffb in hexadecimal. The list has no "$top"
  // or "$archiver", so "$objects" alone must be enough.
  EXPECT_EQ(parse_network_info(xml), (NetworkNames{{"fffffffffffffffb", "Big"}}));
  plist_t root = nullptr;
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  // encode() needs a real tree, so a failed parse has to stop the test here.
  ASSERT_NE(root, nullptr);
  // The same number goes through the library and out as binary, where it must still read as
  // unsigned.
  EXPECT_EQ(parse_network_info(encode(root).binary), (NetworkNames{{"fffffffffffffffb", "Big"}}));
}

TEST(NetworkInfoImport, SharedReferencesCannotBlowUpTheWalk) {
  // Each level references the next twice: 2^60 paths without a bound.
  std::vector<plist_t> objects;
  // Array i points twice at object i + 1, and the last array points at object 60, the dictionary
  // added next. The arrays are siblings inside "$objects", so the file itself is nested only a few
  // levels and the growth comes from following the UIDs.
  for (uint64_t i = 0; i < 60; ++i) objects.push_back(arr({uid(i + 1), uid(i + 1)}));
  objects.push_back(dict({{"nwid", num(26)}, {"name", str("Deep")}}));
  objects.push_back(str("x"));
  const Encoded data = encode(archive(std::move(objects)));
  const auto started = std::chrono::steady_clock::now();
  const NetworkNames names = parse_network_info(data.binary);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Limiting the walk must not cost the entry at its far end.
  EXPECT_EQ(names, (NetworkNames{{"000000000000001a", "Deep"}}));
}

TEST(NetworkInfoImport, GarbageIsEmpty) {
  // Empty input, plain text, a binary header followed by two stray bytes, and XML that breaks off
  // inside a key all give an empty result.
  for (const std::string& bytes : {std::string(), std::string("not a plist"), std::string("bplist00\xff\xff", 10),
                                   std::string("<?xml version=\"1.0\"?><plist><dict><key>")}) {
    EXPECT_TRUE(parse_network_info(bytes).empty());
  }
}

TEST(NetworkInfoImport, JsonIsCompactWithIdAndName) {
  EXPECT_EQ(network_names_json({}), "{}");
  EXPECT_EQ(network_names_json({{"000000000000001a", "Office \"A\""}, {"8056c2e21c000001", ""}}),
            R"({"000000000000001a":{"id":"000000000000001a","name":"Office \"A\""},)"
            R"("8056c2e21c000001":{"id":"8056c2e21c000001","name":""}})");
  // Names are archive bytes; bad UTF-8 must not abort the import.
  EXPECT_EQ(network_names_json({{"000000000000001a", "a\xff"}}),
            "{\"000000000000001a\":{\"id\":\"000000000000001a\",\"name\":\"a\xef\xbf\xbd\"}}");
}

TEST(NetworkInfoImport, WritesTheCacheFileInEveryCase) {
  TempDir dir;
  const std::string cache = dir / "saved_networks.json";
  // A missing input still produces a cache file, holding an empty object.
  import_network_info(dir.path(), cache);  // no networkinfo.dat
  EXPECT_EQ(read_file(cache), "{}");

  write_file_atomic(dir / "networkinfo.dat", "garbage");
  import_network_info(dir.path(), cache);
  EXPECT_EQ(read_file(cache), "{}");

  write_file_atomic(dir / "networkinfo.dat",
                    encode(archive({dict({{"nwid", num(26)}, {"name", str("Office")}}), str("x")})).binary);
  // The cache already holds "{}" from the steps before, so this also shows that an existing file
  // is replaced.
  import_network_info(dir.path(), cache);
  EXPECT_EQ(read_file(cache), R"({"000000000000001a":{"id":"000000000000001a","name":"Office"}})");

  // The import does not create the directory of the cache file; it returns without a file.
  import_network_info(dir / "missing-dir", dir / "missing-dir/saved_networks.json");  // silent failure
  EXPECT_FALSE(is_regular_file(dir / "missing-dir/saved_networks.json"));
}

// Each fixture once ended the process inside the parser library, before any
// check of ours could act, and so at every start.
TEST(NetworkInfoImport, FilesThatCrashedTheParserImportWhatTheyCan) {
  const struct {
    const char* file;
    const char* json;
  } cases[] = {
      {"nul-key.bplist", R"({"000000000000001a":{"id":"000000000000001a","name":"Office"}})"},
      {"deep-nesting.xml", "{}"},
      {"deep-nesting.bplist", "{}"},
      {"nul-in-text.xml",
       "{\"000000000000001a\":{\"id\":\"000000000000001a\",\"name\":\"Off\xEF\xBF\xBD"
       "ice\"}}"},
  };
  for (const auto& c : cases) {
    const auto bytes = read_file(std::string(KORVANE_NETINFO_FIXTURES) + "/" + c.file);
    // Stops at an unreadable fixture, because bytes is dereferenced below.
    ASSERT_TRUE(bytes) << c.file;
    TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir / "networkinfo.dat", *bytes));
    // The fixture is tried twice: here through the file and the cache, and below by calling the
    // parser on its bytes directly. Both ways must give the same JSON.
    import_network_info(dir.path(), dir / "saved_networks.json");
    EXPECT_EQ(read_file(dir / "saved_networks.json"), c.json) << c.file;
    // The checks before the parser hold in this process too.
    EXPECT_EQ(network_names_json(parse_network_info(*bytes)), c.json) << c.file;
  }
}

// Opening a FIFO for reading normally waits for a writer, so an import that simply opened the path
// would hang here instead of failing a check. The expected "{}" is what a missing file gives.
TEST(NetworkInfoImport, ANetworkInfoThatIsNoRegularFileNeverBlocks) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "networkinfo.dat").c_str(), 0600), 0);  // no writer ever comes
  import_network_info(dir.path(), dir / "saved_networks.json");
  EXPECT_EQ(read_file(dir / "saved_networks.json"), "{}");
}

}  // namespace
}  // namespace korvane
