#include <gtest/gtest.h>

#include "launcher/file_list.h"

using launcher::decodeFileList;
using launcher::FileEntry;

namespace {

std::vector<FileEntry> decoded(std::string_view body) {
  auto list = decodeFileList(body);
  EXPECT_TRUE(list.ok()) << body << " -> " << (list.ok() ? "" : list.error().message);
  return list.ok() ? list->Files : std::vector<FileEntry>{};
}

std::string failure(std::string_view body) {
  auto list = decodeFileList(body);
  EXPECT_FALSE(list.ok()) << body;
  return list.ok() ? "" : list.error().message;
}

}  // namespace

TEST(DecodeFileList, EmptyListForms) {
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
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Name, "");
  EXPECT_EQ(files[1].URL, "");
  EXPECT_EQ(files[2].Name, "n");
  EXPECT_EQ(files[2].Path, "");
}

TEST(DecodeFileList, OnlyTheFirstValueIsRead) {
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
  EXPECT_FALSE(decodeFileList(R"({"files":[{"name":"ok"},{"name":1},{"name":"ok"}]})").ok());
}

TEST(DecodeFileList, InvalidUTF8InANameIsReplacedNotFatal) {
  auto files = decoded("{\"files\":[{\"name\":\"bad\xff\xfe name\",\"path\":\"p\"}]}");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Name, "bad\xEF\xBF\xBD\xEF\xBF\xBD name");
}
