/*
 * Converts a release to its stored text and back: JSON, gzip, base64, undone in reverse order.
 * Gzip compresses in one call into a buffer sized up front, while Gunzip grows its output because
 * the unpacked size is not known. A failing step ends the conversion with an error.
 */
#include "platform/helm/storage/release_record.h"

#include <zlib.h>

#include "platform/golang/base64.h"

namespace zarn::helm {
namespace {

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper (header without name or time, as Go writes it).
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(PlainError("gzip: cannot start the compressor"));
  }
  // Go's gzip writer marks the operating system as unknown (255).
  gz_header header{};
  header.os = 255;
  // zlib keeps just the pointer, so header must stay alive until deflate has written it.
  deflateSetHeader(&zs, &header);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A single Z_FINISH call has to take in the whole input; a result other than Z_STREAM_END means
  // out holds an incomplete stream.
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(PlainError("gzip: compression failed"));
  out.resize(n);
  return out;
}

Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    return std::unexpected(PlainError("gzip: cannot start the decompressor"));
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  // Each pass yields up to 64 KiB, so 150 KiB of JSON arrives as 64, 64 and 22. Input that stops
  // early leaves inflate unable to progress, which gives Z_BUF_ERROR.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR) return std::unexpected(PlainError("unexpected EOF"));
  return std::unexpected(PlainError("gzip: " + (msg.empty() ? std::string("invalid data") : msg)));
}

}  // namespace

Result<std::string> EncodeRelease(const Release& rel) {
  ZARN_ASSIGN_OR_RETURN(std::string json, MarshalRelease(rel));
  ZARN_ASSIGN_OR_RETURN(std::string gz, Gzip(json));
  return golang::Base64Encode(gz);
}

Result<Release> DecodeRelease(std::string_view record) {
  ZARN_ASSIGN_OR_RETURN(std::string bytes, golang::Base64Decode(record));
  if (bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
      static_cast<unsigned char>(bytes[1]) == 0x8b &&
      static_cast<unsigned char>(bytes[2]) == 0x08) {
    // Gunzip reads a view of bytes but returns a separate string, so bytes is replaced after the
    // reading is done.
    ZARN_ASSIGN_OR_RETURN(bytes, Gunzip(bytes));
  }
  return UnmarshalRelease(bytes);
}

}  // namespace zarn::helm
