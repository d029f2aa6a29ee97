/*
 * Checks the exact bytes of a multipart/form-data request built from text values and opened files.
 * Because the boundary differs from request to request, the test takes it from the Content-Type
 * header and builds the expected body around it. The second test covers files that cannot be
 * opened, and those that open but fail once the request is built.
 */
#include "deployment/access/multipart_request.h"

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace zarn::deployment {
namespace {

TEST(MultipartRequestTest, FieldAndFilePartsInOrder) {
  testing::TempDir dir;
  // The length of 3 keeps the NUL and the y; without it the string would end after x.
  testing::WriteFile(dir / "a.bin", std::string("x\0y", 3));
  auto file = FormFile::Open(dir / "a.bin");
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  std::vector<FormValue> values;
  values.push_back({.name = "token", .value = std::string("abc")});
  values.push_back({.name = "up\"load", .value = std::move(*file)});
  values.push_back({.name = "empty", .value = std::string()});
  auto req = MultipartFormDataRequest("http://127.0.0.1:9/post", std::move(values));
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url, "http://127.0.0.1:9/post");
  ASSERT_EQ(req->headers.fields().size(), 1u);
  EXPECT_EQ(req->headers.fields()[0].first, "Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(req->headers.fields()[0].second.starts_with(prefix));
  std::string b = req->headers.fields()[0].second.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // The quote in the field name comes out escaped, and the file name is the whole path that was
  // opened. Only the file part has a Content-Type. An empty value still has its blank line and
  // line end, and the final boundary closes with "--".
  EXPECT_EQ(*req->body,
            "--" + b + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nabc\r\n--" + b +
                "\r\nContent-Disposition: form-data; name=\"up\\\"load\"; filename=\"" +
                dir.path() + "/a.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                std::string("x\0y", 3) + "\r\n--" + b +
                "\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--" + b + "--\r\n");

  auto again = MultipartFormDataRequest("http://127.0.0.1:9/post", {});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->headers.fields()[0].second, req->headers.fields()[0].second)
      << "the boundary is random";
}

TEST(MultipartRequestTest, UnreadableFileFailsTheRequest) {
  testing::TempDir dir;
  // A folder opens for reading but does not read.
  auto folder = FormFile::Open(dir.path());
  ASSERT_TRUE(folder.has_value());
  std::vector<FormValue> values;
  values.push_back({.name = "f", .value = std::move(*folder)});
  auto req = MultipartFormDataRequest("http://127.0.0.1:9/", std::move(values));
  ASSERT_FALSE(req.has_value());
  // The capital letter is the C library's wording, unlike the Go wording that base::ErrnoText
  // gives.
  EXPECT_EQ(req.error().Text(), "read " + dir.path() + ": Is a directory");

  auto missing = FormFile::Open(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir / "missing" + ": No such file or directory");
}

}  // namespace
}  // namespace zarn::deployment
