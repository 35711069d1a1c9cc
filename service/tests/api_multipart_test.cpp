/*
 * Tests for parseMultipart. Each body is built from parts under the boundary XyZ, and the tests
 * check how files and plain values are looked up, how file names are cleaned, which malformed
 * forms are refused, and how the part-count limit applies.
 */
#include <gtest/gtest.h>

#include "api/multipart.h"

using namespace tovana::api;

namespace {
const std::string kType = "multipart/form-data; boundary=XyZ";

// Each part starts with its own delimiter line and ends with CRLF, so the next part or the closing
// "--XyZ--" can be appended directly.
std::string part(const std::string& disposition, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
         "\r\n";
}
}  // namespace

TEST(Multipart, FilesAndValuesInOrder) {
  // The preamble must be skipped. The file data ends in CRLF followed by "--X", which only starts
  // like a delimiter, so the data is cut only at a full "\r\n--XyZ".
  std::string body = "preamble\r\n" + part(R"(form-data; name="mode")", "master") +
                     part(R"(form-data; name="file"; filename="C:\\Lists\\voters \"2026\".xlsx")", "PK\x03\x04\r\n--X") +
                     part(R"(form-data; name="mode")", "supplementary") + "--XyZ--\r\n";
  auto form = parseMultipart(kType, body);
  ASSERT_TRUE(form.ok()) << form.error().text();
  const MultipartPart* f = form->file("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*f->filename, "voters \"2026\".xlsx");  // escapes undone, directories dropped
  EXPECT_EQ(f->data, "PK\x03\x04\r\n--X");
  EXPECT_EQ(form->value("mode"), "master");  // the first value wins
  EXPECT_FALSE(form->value("strategy"));
}

TEST(Multipart, PartWithoutFileNameIsNoFile) {
  // A part with no filename parameter and a part with an empty filename are both treated as
  // values, not files.
  for (const std::string& disp : {std::string(R"(form-data; name="file")"), std::string(R"(form-data; name="file"; filename="")")}) {
    auto form = parseMultipart(kType, part(disp, "abc") + "--XyZ--");
    ASSERT_TRUE(form.ok());
    EXPECT_EQ(form->file("file"), nullptr) << disp;
  }
}

TEST(Multipart, FileNameBytesAreMadeValid) {
  auto form = parseMultipart(kType, part("form-data; name=\"file\"; filename=\"a\xFF.xlsx\"", "x") + "--XyZ--");
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(*form->file("file")->filename, "a\xEF\xBF\xBD.xlsx");
  // When both filename and filename* are given, the decoded filename* is the one kept.
  auto ext = parseMultipart(kType, part("form-data; name=\"file\"; filename=\"a.xlsx\"; filename*=UTF-8''%C3%A9.xlsx", "x") +
                                       "--XyZ--");
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(*ext->file("file")->filename, "\xC3\xA9.xlsx");
}

TEST(Multipart, RefusesBrokenForms) {
  struct Case {
    std::string type, body;
  } cases[] = {
      {"application/json", "{}"},
      {"multipart/form-data", part(R"(form-data; name="a")", "x") + "--XyZ--"},  // no boundary
      {kType, "{\"not\":\"a form\"}"},
      {kType, part(R"(form-data; name="a")", "x")},                                   // no closing delimiter
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nunterminated"},  // headers never end
      {kType, "--XyZ\r\nbroken header line\r\n\r\nx\r\n--XyZ--"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseMultipart(c.type, c.body).ok()) << c.body;

  std::string many;
  for (int i = 0; i < 5; i++) many += part(R"(form-data; name="a")", "x");
  // With five parts, a first limit of 4 refuses the form and a limit of 5 accepts it, so a count
  // equal to the limit is allowed.
  EXPECT_FALSE(parseMultipart(kType, many + "--XyZ--", MultipartLimits{4, 16384}).ok());
  EXPECT_TRUE(parseMultipart(kType, many + "--XyZ--", MultipartLimits{5, 16384}).ok());
}
