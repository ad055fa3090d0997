/*
 * Exercises the JSON file list in both directions: decodeFileList turns text into entries or into
 * one error for the whole list, and encodeFileList writes the text that the round-trip tests
 * decode again. Most decoding tests go through two helpers, one that expects success and returns
 * the entries, one that expects failure and returns the message. The rules pinned here fall into
 * three groups: unknown or null content is tolerated, a wrong type in a known member fails
 * everything, and fixed bounds limit how many entries and patches are held.
 */
#include <gtest/gtest.h>

#include "engine/file_list.h"

using engine::decodeFileList;
using engine::FileEntry;

namespace {

// A failed decode is recorded as a non-fatal failure and yields an empty vector, so the calling
// test keeps running. An ASSERT on the size before indexing is what stops it from reading past the
// end.
std::vector<FileEntry> decoded(std::string_view body) {
  auto list = decodeFileList(body);
  EXPECT_TRUE(list.ok()) << body << " -> " << (list.ok() ? "" : list.error().message);
  return list.ok() ? list->Files : std::vector<FileEntry>{};
}

// The counterpart for bodies that must be refused. An unexpected success gives "", which contains
// none of the messages looked for, so the caller's own check fails as well.
std::string failure(std::string_view body) {
  auto list = decodeFileList(body);
  EXPECT_FALSE(list.ok()) << body;
  return list.ok() ? "" : list.error().message;
}

}  // namespace

TEST(DecodeFileList, EmptyListForms) {
  // The last body repeats "files": the later empty array replaces the earlier one instead of being
  // appended to it, so the entry "a" is gone.
  for (const char* body :
       {R"({"files":[]})", "{}", R"({"files":null})", "null", " null \n",
        R"({"other":[1,2,{"a":3}]})", R"({"files":[{"name":"a"}],"files":[]})"}) {
    EXPECT_TRUE(decoded(body).empty()) << body;
  }
}

TEST(DecodeFileList, ReadsEntriesInOrder) {
  // In the raw string, x\\b is JSON's escape for a single backslash. The decoder undoes that
  // escape and nothing more, so the path keeps whichever separator the list used. The unknown
  // "extra" object is skipped without disturbing its entry.
  auto files = decoded(R"({"files":[
    {"name":"a","url":"http://h/a","path":"x/a","sha256":"aa"},
    {"name":"b","url":"http://h/b","path":"x\\b","sha256":"bb","size":12,"extra":{"k":[1]}}
  ]})");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Name, "a");
  EXPECT_EQ(files[0].URL, "http://h/a");
  EXPECT_EQ(files[0].Path, "x/a");
  EXPECT_EQ(files[0].SHA256, "aa");
  EXPECT_EQ(files[1].Path, "x\\b");
  EXPECT_EQ(files[1].SHA256, "bb");
}

TEST(DecodeFileList, KeysInAnyLetterCaseAndTheLaterOneWins) {
  // "NAME" and "Name" are the same key to the decoder, so this counts as a repeated key and
  // "second" replaces "first".
  auto files =
      decoded(R"({"Files":[{"NAME":"first","Name":"second","URL":"u","Path":"p","SHA256":"S"}]})");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "second");
  EXPECT_EQ(files[0].URL, "u");
  EXPECT_EQ(files[0].Path, "p");
  EXPECT_EQ(files[0].SHA256, "S");
}

TEST(DecodeFileList, NullsAndMissingKeysLeaveMembersEmpty) {
  // A null element still takes a place in the list, as an entry with empty members. That is why
  // three entries come back and the one named "n" is at index 2.
  auto files = decoded(R"({"files":[{"name":null}, null, {"name":"n","path":null}]})");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Name, "");
  EXPECT_EQ(files[1].URL, "");
  EXPECT_EQ(files[2].Name, "n");
  EXPECT_EQ(files[2].Path, "");
}

TEST(DecodeFileList, OnlyTheFirstValueIsRead) {
  // Reading stops at the end of the first complete JSON value. In the second body that value is
  // the empty list, so the entry in the object behind it does not count.
  EXPECT_EQ(decoded(R"({"files":[{"name":"a"}]} trailing <html> garbage)").size(), 1u);
  EXPECT_EQ(decoded(R"({"files":[]}{"files":[{"name":"a"}]})").size(), 0u);
}

TEST(DecodeFileList, FailsAsAWhole) {
  struct Case {
    const char* body;
    // Matched as a substring, so "EOF" would also be found in "unexpected EOF". The exact
    // comparisons at the end of the test keep the two apart: the first is for input without any
    // value, the second for a value that breaks off.
    const char* message;  // a part of the message
  };
  // The 1e400 cases carry a number too large for a double in a place where no number belongs. They
  // expect the same wrong-type message that 42 gets, not a complaint about the range.
  const Case cases[] = {
      {"", "EOF"},
      {"  \r\n", "EOF"},
      {R"({"files":[{"name":"a")", "unexpected EOF"},
      {"{", "unexpected EOF"},
      {"<html><body>404 Not Found</body></html>", "'<'"},
      {"\xEF\xBB\xBF{\"files\":[]}", "byte-order mark"},
      {R"({"files":[{"name":42}]})", "number into FileEntry.Name"},
      {R"({"files":[{"name":-1e400}]})", "number into FileEntry.Name"},
      {"1e400", "number into the file list"},
      {R"({"files":[{"sha256":true}]})", "bool into FileEntry.SHA256"},
      {R"({"files":[{"url":["a"]}]})", "array into FileEntry.URL"},
      {R"({"files":{"name":"a"}})", "object into FileList.Files"},
      {R"({"files":"a"})", "string into FileList.Files"},
      {R"({"files":[7]})", "number into a FileList.Files element"},
      {R"([{"name":"a"}])", "array into the file list"},
      {R"("files")", "string into the file list"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(failure(c.body).find(c.message), std::string::npos)
        << c.body << " -> " << failure(c.body);
  }
  // exactly the reader's words for the two end-of-input cases
  EXPECT_EQ(failure(""), "EOF");
  EXPECT_EQ(failure(R"({"files":[)"), "unexpected EOF");
}

TEST(DecodeFileList, AWrongTypeAnywhereDropsTheWholeList) {
  // The wrong type sits between two good entries, so neither the entries before it nor those after
  // it may survive as a partial list.
  EXPECT_FALSE(decodeFileList(R"({"files":[{"name":"ok"},{"name":1},{"name":"ok"}]})").ok());
}

TEST(DecodeFileList, IgnoredValuesAreSkippedWhateverTheyHold) {
  // Numbers past the largest double, which the reader would refuse if it converted them, and
  // texts with escaped surrogates that lack their partner: in every place a key is ignored.
  const std::string huge = "1" + std::string(400, '0');
  for (std::string value :
       {std::string("1e400"), std::string("-1e400"), std::string("1.5E+99999999999999999999"), huge,
        "-" + huge + ".5e-3", std::string("[1e400,{\"k\":-9e999}]"), std::string(R"("\ud800")"),
        std::string(R"("\udc00")"), std::string(R"("x\uDBFF\u0041")")}) {
    // Puts the value in three ignored places: beside "files", inside an entry between two kept
    // members, and nested in an unknown object. "path" follows the second one, which shows that
    // reading resumes at the right spot after the skip.
    std::string body = R"({"x-extra":)" + value + R"(,"files":[{"name":"a","bytes":)" + value +
                       R"(,"path":"p"},null,{"x":{"y":)" + value + R"(}}]})";
    auto files = decoded(body);
    ASSERT_EQ(files.size(), 3u) << body;
    EXPECT_EQ(files[0].Name, "a");
    EXPECT_EQ(files[0].Path, "p");
  }
  // Large numbers that a double holds stay as they were: skipped all the same.
  EXPECT_EQ(decoded(R"({"bytes":1.7976931348623157e308,"small":1e-400,"files":[]})").size(), 0u);
}

TEST(DecodeFileList, LoneSurrogatesInKeptTextsBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* json;  // a name as the list writes it
    std::string kept;
  };
  const Case cases[] = {
      {R"("a\ud800b")", "a" + r + "b"},
      {R"("a\uDC00b")", "a" + r + "b"},
      {R"("\ud800")", r},
      {R"("\ud800\ud800\udc00")", r + "\xF0\x90\x80\x80"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\udbff\n")", r + "\n"},
      {R"("\udc00\ud800")", r + r},
      {R"("\ud83d\ude00 pair")", "\xF0\x9F\x98\x80 pair"},
      {R"("\\ud800 is no escape")", "\\ud800 is no escape"},
  };
  for (const Case& c : cases) {
    auto files = decoded(std::string(R"({"files":[{"name":)") + c.json + "}]}");
    ASSERT_EQ(files.size(), 1u) << c.json;
    EXPECT_EQ(files[0].Name, c.kept) << c.json;
  }
  // in a key: the key matches nothing, and its value is skipped
  EXPECT_EQ(decoded(R"({"files":[{"na\ud800me":"x","url":"u"}]})")[0].Name, "");
}

TEST(DecodeFileList, HoldsNoMoreThanItsBounds) {
  // Three bytes of text for an entry of a hundred and more: a list of nothing else is refused
  // past the bound, however few bytes it has.
  std::string body = R"({"files":[)";
  // The loop includes i == maxListEntries, so it writes one element more than the bound allows. It
  // alternates "{}," and "null," because null elements count as entries too.
  for (std::size_t i = 0; i <= engine::maxListEntries; ++i) body += i % 2 ? "null," : "{},";
  // Overwrites the comma after the last element with the closing bracket, since JSON allows no
  // trailing comma.
  body.back() = ']';
  body += '}';
  EXPECT_EQ(failure(body), "the list has more than 1000000 entries");
  // nesting costs no memory of its own where it is skipped
  const std::size_t deep = 1'000'000;
  // A million nested arrays appear in two skipped places, beside "files" and inside an entry. A
  // skip that called itself once for each bracket would risk running out of stack here.
  EXPECT_EQ(decoded(R"({"x":)" + std::string(deep, '[') + std::string(deep, ']') +
                    R"(,"files":[{"name":"a","y":)" + std::string(deep, '[') +
                    std::string(deep, ']') + "}]}")
                .size(),
            1u);
}

TEST(DecodeFileList, InvalidUTF8InANameIsReplacedNotFatal) {
  // An ordinary literal, because a raw string would not turn \xff and \xfe into bytes. Neither
  // byte can occur in UTF-8, and each becomes a U+FFFD of its own, hence two in a row in the
  // expected name.
  auto files = decoded("{\"files\":[{\"name\":\"bad\xff\xfe name\",\"path\":\"p\"}]}");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "bad\xEF\xBF\xBD\xEF\xBF\xBD name");
}

TEST(DecodeFileList, SizesAreWholeNumbersOfBytes) {
  // 18446744073709551615 is 2^64 - 1, the largest size that fits. Of the repeated keys the later
  // wins, even when it is null: {"size":7,"size":null} ends without a size. A missing size is
  // nullopt and stays distinct from a size of 0.
  auto files = decoded(R"({"files":[{"size":0},{"size":12},{"size":18446744073709551615},
    {"name":"n"},{"size":null},{"SIZE":5,"Size":6},{"size":7,"size":null}]})");
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[0].Size, 0u);
  EXPECT_EQ(files[1].Size, 12u);
  EXPECT_EQ(files[2].Size, 18446744073709551615u);
  EXPECT_EQ(files[3].Size, std::nullopt);
  EXPECT_EQ(files[4].Size, std::nullopt);
  EXPECT_EQ(files[5].Size, 6u);
  EXPECT_EQ(files[6].Size, std::nullopt);
  // ignored outside the entries
  EXPECT_TRUE(decoded(R"({"size":"big","files":[]})").empty());

  // A size of any other kind fails the list, as a wrong type does; a list without sizes (and a
  // launcher that predates them) is unaffected.
  for (const char* size : {R"("12")", "-1", "-0", "1.5", "12.0", "1e3", "18446744073709551616",
                           "true", "[12]", R"({"bytes":12})"}) {
    // The number is judged as written, not by its value: -0, 12.0 and 1e3 all equal whole numbers
    // and are still refused. 18446744073709551616 is 2^64, one past the largest size accepted
    // above.
    std::string body = std::string(R"({"files":[{"name":"a","size":)") + size + "}]}";
    EXPECT_NE(failure(body).find("into FileEntry.Size (a whole number of bytes)"),
              std::string::npos)
        << body << " -> " << failure(body);
  }
}

TEST(EncodeFileList, WritesTheSizesThatEntriesHave) {
  engine::FileList list;
  list.Files.push_back({"a", "http://h/a", "a", "aa", 12});
  // Leaves Size unset, so the encoder must omit the key for this entry, and decoding the text must
  // give nullopt back instead of 0.
  list.Files.push_back({"b", "http://h/b", "b", "bb"});
  std::string text = engine::encodeFileList(list);
  // The closing brace is part of the text looked for, which shows that "size" comes last in an
  // entry without chunks or patches.
  EXPECT_NE(text.find(R"("sha256": "aa",
      "size": 12
    })"),
            std::string::npos)
      << text;
  auto files = decoded(text);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Size, 12u);
  EXPECT_EQ(files[1].Size, std::nullopt);
}

namespace {

// As long as a SHA-256 digest in hex, and different from one another, so that a digest stored in
// the wrong member shows up in the comparisons.
const std::string hexA(64, 'a'), hexB(64, 'b'), hexC(64, 'c');

// The members are pasted in directly after "size":9, so a non-empty argument has to begin with its
// own comma: ,"chunks":null gives ...,"size":9,"chunks":null}]}. The 9 differs from the nested
// sizes in the tests, which would reveal a nested size written to the entry.
std::string entryWith(const std::string& members) {
  return R"({"files":[{"name":"n","url":"u","path":"p","sha256":")" + hexA + R"(","size":9)" +
         members + "}]}";
}

}  // namespace

TEST(DecodeFileList, ReadsChunkIndexesAndPatches) {
  // The second patch has one-letter texts and a size of 0. It is kept, since the decoder asks that
  // the members be present and does not check here that a digest looks like one.
  auto files = decoded(entryWith(R"(,"chunks":{"url":"http://h/objects/bb/b","sha256":")" + hexB +
                                 R"(","size":123},"patches":[{"from":")" + hexC +
                                 R"(","url":"http://h/objects/cc/c","sha256":")" + hexB +
                                 R"(","size":45},{"from":"f","url":"v","sha256":"s","size":0}])"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Size, 9u);
  ASSERT_TRUE(files[0].Chunks);
  // The extra parentheses around the expected value are needed: without them the preprocessor
  // would split the macro's arguments at the commas inside the braces.
  EXPECT_EQ(*files[0].Chunks, (engine::ChunkIndexRef{"http://h/objects/bb/b", hexB, 123}));
  ASSERT_EQ(files[0].Patches.size(), 2u);
  EXPECT_EQ(files[0].Patches[0], (engine::PatchRef{hexC, "http://h/objects/cc/c", hexB, 45}));
  EXPECT_EQ(files[0].Patches[1], (engine::PatchRef{"f", "v", "s", 0}));

  // a list without them, as every list before them
  files = decoded(entryWith(""));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Chunks, std::nullopt);
  EXPECT_TRUE(files[0].Patches.empty());
}

TEST(DecodeFileList, ChunkAndPatchMembers) {
  using engine::ChunkIndexRef;
  using engine::PatchRef;
  struct Case {
    std::string members;  // after the entry's "size"
    std::optional<ChunkIndexRef> chunks;
    std::vector<PatchRef> patches;
  };
  const ChunkIndexRef index{"u", "s", 1};
  const PatchRef patch{"f", "u", "s", 2};
  // A null after an earlier value works differently for texts and sizes. "url":"u" followed by
  // "url":null keeps "u", so the index is complete, but "size":1 followed by "size":null clears
  // the size, and the whole object is dropped for lacking a member. In the first case "from"
  // belongs to patches and is just another unknown key in a chunk index.
  const Case cases[] = {
      // keys in any letter case, the later one winning, unknown ones skipped
      {R"(,"CHUNKS":{"URL":"x","Url":"u","Sha256":"s","SIZE":1,"from":"f","extra":[{}]})",
       index,
       {}},
      {R"(,"Patches":[{"FROM":"f","uRl":"u","SHA256":"s","Size":2,"x":null}])",
       std::nullopt,
       {patch}},
      // an object that lacks a member is dropped, a null member being no member
      {R"(,"chunks":{"sha256":"s","size":1})", std::nullopt, {}},
      {R"(,"chunks":{"url":"u","size":1})", std::nullopt, {}},
      {R"(,"chunks":{"url":"u","sha256":"s"})", std::nullopt, {}},
      {R"(,"chunks":{"url":"u","sha256":"s","size":null})", std::nullopt, {}},
      {R"(,"chunks":{"url":null,"sha256":"s","size":1})", std::nullopt, {}},
      {R"(,"chunks":{"url":"u","sha256":"s","size":1,"size":null})", std::nullopt, {}},
      {R"(,"chunks":{})", std::nullopt, {}},
      {R"(,"patches":[{"url":"u","sha256":"s","size":2},null,{},)"
       R"({"from":"f","url":"u","sha256":"s","size":2},{"from":"f","sha256":"s","size":2}])",
       std::nullopt,
       {patch}},
      // a null member leaves what came before it
      {R"(,"chunks":{"url":"u","sha256":"s","size":1,"url":null})", index, {}},
      // empty and null containers: none
      {R"(,"chunks":null,"patches":null)", std::nullopt, {}},
      {R"(,"patches":[])", std::nullopt, {}},
      // a repeated key replaces the earlier value, complete or not
      {R"(,"chunks":{"url":"u","sha256":"s","size":1},"chunks":{"url":"u"})", std::nullopt, {}},
      {R"(,"chunks":{"url":"u","sha256":"s","size":1},"chunks":null)", std::nullopt, {}},
      {R"(,"chunks":{"url":"x","sha256":"x","size":7},"chunks":{"url":"u","sha256":"s","size":1})",
       index,
       {}},
      {R"(,"patches":[{"from":"x","url":"x","sha256":"x","size":9}],)"
       R"("patches":[{"from":"f","url":"u","sha256":"s","size":2}])",
       std::nullopt,
       {patch}},
      {R"(,"patches":[{"from":"f","url":"u","sha256":"s","size":2}],"patches":null)",
       std::nullopt,
       {}},
      // outside an entry they are nothing
      {R"(,"x":{"chunks":{"url":"u","sha256":"s","size":1}})", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto files = decoded(entryWith(c.members));
    ASSERT_EQ(files.size(), 1u) << c.members;
    EXPECT_EQ(files[0].Chunks, c.chunks) << c.members;
    EXPECT_EQ(files[0].Patches, c.patches) << c.members;
    EXPECT_EQ(files[0].Size, 9u) << c.members;  // the entry's own size is the entry's
  }
  // Beside "files" instead of inside an entry, "chunks" is an unknown key. It neither fails the
  // list nor creates an entry.
  EXPECT_EQ(decoded(R"({"chunks":{"url":"u","sha256":"s","size":1},"files":[]})").size(), 0u);
}

TEST(DecodeFileList, AWrongTypeInAChunkIndexOrPatchFailsTheList) {
  struct Case {
    const char* members;
    const char* message;
  };
  // These messages are compared whole, not in part. A number refused as a size is quoted, as in
  // "number -1", while other mismatches name just the kind of value. {"size":-1} also lacks the
  // url and digest, which alone would merely drop the object, yet the bad size still fails the
  // list.
  const Case cases[] = {
      {R"(,"chunks":"u")", "cannot decode string into FileEntry.Chunks (an object)"},
      {R"(,"chunks":[])", "cannot decode array into FileEntry.Chunks (an object)"},
      {R"(,"chunks":{"url":1,"sha256":"s","size":1})",
       "cannot decode number into ChunkIndexRef.URL (a string)"},
      {R"(,"chunks":{"url":"u","sha256":{},"size":1})",
       "cannot decode object into ChunkIndexRef.SHA256 (a string)"},
      {R"(,"chunks":{"url":"u","sha256":"s","size":"1"})",
       "cannot decode string into ChunkIndexRef.Size (a whole number of bytes)"},
      {R"(,"chunks":{"size":-1})",
       "cannot decode number -1 into ChunkIndexRef.Size (a whole number of bytes)"},
      {R"(,"chunks":{"size":1.5})",
       "cannot decode number 1.5 into ChunkIndexRef.Size (a whole number of bytes)"},
      {R"(,"patches":{})", "cannot decode object into FileEntry.Patches (an array)"},
      {R"(,"patches":true)", "cannot decode bool into FileEntry.Patches (an array)"},
      {R"(,"patches":[7])", "cannot decode number into a FileEntry.Patches element (an object)"},
      {R"(,"patches":[[]])", "cannot decode array into a FileEntry.Patches element (an object)"},
      {R"(,"patches":[{"from":false}])", "cannot decode bool into PatchRef.From (a string)"},
      {R"(,"patches":[{"url":["u"]}])", "cannot decode array into PatchRef.URL (a string)"},
      {R"(,"patches":[{"sha256":2}])", "cannot decode number into PatchRef.SHA256 (a string)"},
      {R"(,"patches":[{"size":18446744073709551616}])",
       "cannot decode number 18446744073709551616 into PatchRef.Size (a whole number of bytes)"},
  };
  for (const Case& c : cases) {
    std::string body = entryWith(c.members);
    EXPECT_EQ(failure(body), c.message) << body;
  }
}

TEST(DecodeFileList, KeepsAtMostEightPatchesAnEntry) {
  auto patch = [](int i) {
    return R"({"from":"f)" + std::to_string(i) + R"(","url":"u","sha256":"s","size":1})";
  };
  // dropped patches take no place; past the eighth kept one, the rest are skipped unread
  std::string many = "{},null";
  // Adds f0 to f11, twelve complete patches behind the two that are dropped, so four of them
  // exceed the bound of eight.
  for (int i = 0; i < 12; ++i) many += "," + patch(i);
  // A 7 in this array fails the list while patches are still being kept, as the test of wrong
  // types shows. Placed after the eighth kept patch, these three elements must pass unnoticed.
  many += R"(,7,"x",[1e400])";
  auto files = decoded(entryWith(R"(,"patches":[)" + many + "]"));
  ASSERT_EQ(files.size(), 1u);
  // Eight patches starting with f0 mean that "{}" and null did not use up places, and that the
  // first ones are kept rather than the last.
  ASSERT_EQ(files[0].Patches.size(), engine::maxPatchesPerEntry);
  for (std::size_t i = 0; i < engine::maxPatchesPerEntry; ++i)
    EXPECT_EQ(files[0].Patches[i].From, "f" + std::to_string(i));
  // the bound is each entry's own
  files = decoded(R"({"files":[{"patches":[)" + patch(0) + "," + patch(1) + R"(]},{"patches":[)" +
                  many + "]}]}");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Patches.size(), 2u);
  EXPECT_EQ(files[1].Patches.size(), engine::maxPatchesPerEntry);
}

TEST(EncodeFileList, WritesChunkIndexesAndPatchesOnlyWhenPresent) {
  engine::FileList list;
  list.Files.push_back({"a", "http://h/a", "a", "aa", 12});
  // Has no size, chunks or patches. In the text below its object therefore ends at "sha256", with
  // no comma after it and no null or empty keys.
  list.Files.push_back({"b", "http://h/b", "b", "bb"});
  // a list without them is written exactly as before they existed
  EXPECT_EQ(engine::encodeFileList(list), R"({
  "files": [
    {
      "name": "a",
      "url": "http://h/a",
      "path": "a",
      "sha256": "aa",
      "size": 12
    },
    {
      "name": "b",
      "url": "http://h/b",
      "path": "b",
      "sha256": "bb"
    }
  ]
}
)");

  // The first entry has a size and the second has none, so the position of "chunks" is checked
  // after either key. The second patch has size 0, which must survive the round trip as a present
  // value.
  list.Files[0].Chunks = engine::ChunkIndexRef{"http://h/objects/cc/cc", "cc", 80};
  list.Files[0].Patches = {{"dd", "http://h/objects/ee/ee", "ee", 5}, {"ff", "v", "99", 0}};
  list.Files[1].Chunks = engine::ChunkIndexRef{"w", "11", 116};
  std::string text = engine::encodeFileList(list);
  EXPECT_NE(text.find(R"("sha256": "aa",
      "size": 12,
      "chunks": {
        "url": "http://h/objects/cc/cc",
        "sha256": "cc",
        "size": 80
      },
      "patches": [
        {
          "from": "dd",
          "url": "http://h/objects/ee/ee",
          "sha256": "ee",
          "size": 5
        },)"),
            std::string::npos)
      << text;
  // without a size of its own, the index still comes after the digest
  EXPECT_NE(text.find(R"("sha256": "bb",
      "chunks": {)"),
            std::string::npos)
      << text;
  auto files = decoded(text);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Chunks, list.Files[0].Chunks);
  EXPECT_EQ(files[0].Patches, list.Files[0].Patches);
  EXPECT_EQ(files[1].Chunks, list.Files[1].Chunks);
  EXPECT_TRUE(files[1].Patches.empty());
}
