/*
 * Exercises decodeFileList, which turns a JSON body into a list or an error, and encodeFileList,
 * which writes a list back as text. Two helpers carry the decoding: one expects success and hands
 * back the entries, the other expects an error and hands back its message. The cases run from
 * lenient reading (letter case, nulls, ignored keys, broken text) through input that refuses the
 * whole list to the limits on entry count and sizes.
 */
#include <gtest/gtest.h>

#include "launcher/file_list.h"

using launcher::decodeFileList;
using launcher::FileEntry;

namespace {

// An unexpected error is recorded with its message and an empty vector comes back, so callers
// check the size with ASSERT_EQ before they index.
std::vector<FileEntry> decoded(std::string_view body) {
  auto list = decodeFileList(body);
  EXPECT_TRUE(list.ok()) << body << " -> " << (list.ok() ? "" : list.error().message);
  return list.ok() ? list->Files : std::vector<FileEntry>{};
}

// Returns an empty text when decoding succeeded after all; the failed expectation has then already
// marked the test.
std::string failure(std::string_view body) {
  auto list = decodeFileList(body);
  EXPECT_FALSE(list.ok()) << body;
  return list.ok() ? "" : list.error().message;
}

}  // namespace

TEST(DecodeFileList, EmptyListForms) {
  // The last body names the key twice: the later, empty array replaces the earlier one instead of
  // adding to it.
  for (const char* body :
       {R"({"files":[]})", "{}", R"({"files":null})", "null", " null \n",
        R"({"other":[1,2,{"a":3}]})", R"({"files":[{"name":"a"}],"files":[]})"}) {
    EXPECT_TRUE(decoded(body).empty()) << body;
  }
}

TEST(DecodeFileList, ReadsEntriesInOrder) {
  auto files = decoded(R"({"files":[
    {"name":"a","url":"http://h/a","path":"x/a","sha256":"aa"},
    {"name":"b","url":"http://h/b","path":"x\\b","sha256":"bb","size":12,"extra":{"k":[1]}}
  ]})");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Name, "a");
  EXPECT_EQ(files[0].URL, "http://h/a");
  EXPECT_EQ(files[0].Path, "x/a");
  EXPECT_EQ(files[0].SHA256, "aa");
  // Both the JSON text and this literal escape the backslash, so the path holds just one and is
  // not turned into a slash.
  EXPECT_EQ(files[1].Path, "x\\b");
  EXPECT_EQ(files[1].SHA256, "bb");
}

TEST(DecodeFileList, KeysInAnyLetterCaseAndTheLaterOneWins) {
  auto files =
      decoded(R"({"Files":[{"NAME":"first","Name":"second","URL":"u","Path":"p","SHA256":"S"}]})");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "second");
  EXPECT_EQ(files[0].URL, "u");
  EXPECT_EQ(files[0].Path, "p");
  EXPECT_EQ(files[0].SHA256, "S");
}

TEST(DecodeFileList, NullsAndMissingKeysLeaveMembersEmpty) {
  auto files = decoded(R"({"files":[{"name":null}, null, {"name":"n","path":null}]})");
  // A null element still counts as an entry, one with all its members empty; dropping it would
  // give 2 here.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Name, "");
  EXPECT_EQ(files[1].URL, "");
  EXPECT_EQ(files[2].Name, "n");
  EXPECT_EQ(files[2].Path, "");
}

TEST(DecodeFileList, OnlyTheFirstValueIsRead) {
  // What follows the first complete value is not looked at, so neither stray text nor a second
  // object is an error or adds entries.
  EXPECT_EQ(decoded(R"({"files":[{"name":"a"}]} trailing <html> garbage)").size(), 1u);
  EXPECT_EQ(decoded(R"({"files":[]}{"files":[{"name":"a"}]})").size(), 0u);
}

TEST(DecodeFileList, FailsAsAWhole) {
  struct Case {
    const char* body;
    const char* message;  // a part of the message
  };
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
    // Only a part is compared, and "EOF" is also found inside "unexpected EOF". The exact
    // comparisons after the loop are what tell an input without any value from one cut off inside
    // a value.
    EXPECT_NE(failure(c.body).find(c.message), std::string::npos)
        << c.body << " -> " << failure(c.body);
  }
  // exactly the reader's words for the two end-of-input cases
  EXPECT_EQ(failure(""), "EOF");
  EXPECT_EQ(failure(R"({"files":[)"), "unexpected EOF");
}

TEST(DecodeFileList, AWrongTypeAnywhereDropsTheWholeList) {
  // The entries on both sides of the bad one are fine, yet no partial list comes back.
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
    // The value stands in three ignored places: beside "files", inside an entry between two kept
    // keys, and nested in an object under an unknown key. The path after it shows that reading
    // resumes at the right spot.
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
  // The loop includes maxListEntries itself, so the body has 1,000,001 entries, one more than
  // allowed. It alternates {} and null because both count as entries.
  for (std::size_t i = 0; i <= launcher::maxListEntries; ++i) body += i % 2 ? "null," : "{},";
  // Turns the comma after the last entry into the closing bracket, which keeps the body valid
  // JSON, so that only the count can be refused.
  body.back() = ']';
  body += '}';
  EXPECT_EQ(failure(body), "the list has more than 1000000 entries");
  // nesting costs no memory of its own where it is skipped
  const std::size_t deep = 1'000'000;
  // A million nested arrays are skipped once at the top level and once inside an entry. Skipping
  // that recursed for each level would be likely to exhaust the stack here.
  EXPECT_EQ(decoded(R"({"x":)" + std::string(deep, '[') + std::string(deep, ']') +
                    R"(,"files":[{"name":"a","y":)" + std::string(deep, '[') +
                    std::string(deep, ']') + "}]}")
                .size(),
            1u);
}

TEST(DecodeFileList, InvalidUTF8InANameIsReplacedNotFatal) {
  auto files = decoded("{\"files\":[{\"name\":\"bad\xff\xfe name\",\"path\":\"p\"}]}");
  ASSERT_EQ(files.size(), 1u);
  // Each of the two bad bytes gets its own replacement character; the text around them stays.
  EXPECT_EQ(files[0].Name, "bad\xEF\xBF\xBD\xEF\xBF\xBD name");
}

TEST(DecodeFileList, SizesAreWholeNumbersOfBytes) {
  // The third size is 2^64 - 1, the largest that 64 bits hold. An entry without a size, or with
  // null, has no value at all, which differs from the size 0 of the first entry.
  auto files = decoded(R"({"files":[{"size":0},{"size":12},{"size":18446744073709551615},
    {"name":"n"},{"size":null},{"SIZE":5,"Size":6},{"size":7,"size":null}]})");
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[0].Size, 0u);
  EXPECT_EQ(files[1].Size, 12u);
  EXPECT_EQ(files[2].Size, 18446744073709551615u);
  EXPECT_EQ(files[3].Size, std::nullopt);
  EXPECT_EQ(files[4].Size, std::nullopt);
  // SIZE and Size are the same key, so the later 6 replaces 5. By the same rule the null in the
  // next entry clears the 7 before it.
  EXPECT_EQ(files[5].Size, 6u);
  EXPECT_EQ(files[6].Size, std::nullopt);
  // ignored outside the entries
  EXPECT_TRUE(decoded(R"({"size":"big","files":[]})").empty());

  // A size of any other kind fails the list, as a wrong type does; a list without sizes (and a
  // launcher that predates them) is unaffected.
  for (const char* size : {R"("12")", "-1", "-0", "1.5", "12.0", "1e3", "18446744073709551616",
                           "true", "[12]", R"({"bytes":12})"}) {
    std::string body = std::string(R"({"files":[{"name":"a","size":)") + size + "}]}";
    EXPECT_NE(failure(body).find("into FileEntry.Size (a whole number of bytes)"),
              std::string::npos)
        << body << " -> " << failure(body);
  }
}

TEST(EncodeFileList, WritesTheSizesThatEntriesHave) {
  launcher::FileList list;
  list.Files.push_back({"a", "http://h/a", "a", "aa", 12});
  // Without a fifth initialiser the size stays unset; the round trip below must bring it back
  // unset, not as 0.
  list.Files.push_back({"b", "http://h/b", "b", "bb"});
  std::string text = launcher::encodeFileList(list);
  // Pins the layout as well as the value: size comes last in its entry, with members indented by
  // six spaces and the closing brace by four.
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
