/*
 * Turns a gzip-compressed tar into a list of chart files through libarchive, from memory or from
 * disk. Both entry points check the gzip magic themselves, open a reader and hand it to one shared
 * loop, which vets each entry's path, counts its bytes against the per-file and whole-archive
 * limits and strips a byte-order mark. The first bad entry fails the whole read, so callers get
 * either the full list or an error. For a file on disk that isn't gzip, a content sniffer supplies
 * the type named in the error.
 */
#include "platform/helm/chart/chart_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>

#include "base/file.h"
#include "platform/golang/path.h"

namespace zarn::helm {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kGzipMagic = "\x1f\x8b\x08";
constexpr size_t kBlockSize = 64 * 1024;

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

Error ArchiveError(struct archive* a) {
  // The text belongs to the reader, so it has to be formatted while the reader is still alive.
  const char* text = archive_error_string(a);
  return Errorf("failed to read the chart archive: {}",
                text != nullptr ? text : "unknown archive error");
}

Error ChartTooLarge() {
  return Errorf("decompressed chart is larger than the maximum file size {}",
                kMaxDecompressedChartSize);
}

Error FileTooLarge(std::string_view entry_name) {
  return Errorf("decompressed chart file \"{}\" is larger than the maximum file size {}",
                entry_name, kMaxDecompressedFileSize);
}

// The entry's path inside the chart: the first component dropped, the rest checked.
Result<std::string> ChartPathOfEntry(std::string_view entry_name) {
  // One backslash anywhere makes it the separator for the whole name: "web\templates\a.yaml"
  // becomes "templates/a.yaml".
  char delimiter = entry_name.find('\\') != std::string_view::npos ? '\\' : '/';
  size_t first = entry_name.find(delimiter);
  // A name without a separator leaves an empty rest, which cleans to "." and is refused below.
  std::string rest =
      first == std::string_view::npos ? std::string() : std::string(entry_name.substr(first + 1));
  for (char& c : rest) {
    if (c == delimiter) c = '/';
  }
  // Tested before cleaning, on what follows the first component: "web//etc/x" leaves "/etc/x".
  if (golang::PathIsAbs(rest)) {
    return std::unexpected(PlainError("chart illegally contains absolute paths"));
  }
  std::string clean = golang::PathClean(rest);
  if (clean == ".") {
    return std::unexpected(
        Errorf("chart illegally contains content outside the base directory: \"{}\"", entry_name));
  }
  // Cleaning has already folded inner parent steps, so "web/a/../b" passes as "b", while
  // "web/../../x" still starts with ".." and fails. The prefix test also refuses a plain name such
  // as "..data".
  if (clean.starts_with("..")) {
    return std::unexpected(PlainError("chart illegally references parent directory"));
  }
  // A drive path such as "c:/x" counts as relative under Go's slash-only path rules, so it needs
  // its own test. The cast keeps isalpha defined for bytes above 0x7F.
  if (clean.size() >= 3 && std::isalpha(static_cast<unsigned char>(clean[0])) && clean[1] == ':' &&
      clean[2] == '/') {
    return std::unexpected(PlainError("chart contains illegally named files"));
  }
  // Looks at the dropped first component, so "Chart.yaml/x" is refused here; a bare "Chart.yaml"
  // has already failed as ".".
  if (entry_name.substr(0, first) == "Chart.yaml") {
    return std::unexpected(PlainError("chart yaml not in base directory"));
  }
  return clean;
}

// Reads every entry of an opened archive. `remaining` counts down the decompressed bytes the
// archive may still give; it is charged with the bytes actually read, so a header that lies about
// its size gains nothing.
Result<std::vector<BufferedFile>> ReadEntries(struct archive* a) {
  std::vector<BufferedFile> files;
  size_t remaining = kMaxDecompressedChartSize;
  char buf[kBlockSize];
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // After a warning the entry is still usable; other results end the read.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(ArchiveError(a));
    // libarchive consumes PAX headers itself.
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    const char* raw_name = archive_entry_pathname(entry);
    std::string entry_name = raw_name != nullptr ? raw_name : "";
    // Directories must be skipped before this check: a top folder entry "web/" would clean to "."
    // and fail the archive.
    ZARN_ASSIGN_OR_RETURN(std::string name, ChartPathOfEntry(entry_name));

    // The declared size only allows an early refusal before data is read. A missing or negative
    // one counts as 0 and leaves the decision to the read loop.
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size < 0) size = 0;
    // The total is tested first, so an entry that breaks both limits reports the chart error.
    if (static_cast<uint64_t>(size) > remaining) return std::unexpected(ChartTooLarge());
    if (static_cast<uint64_t>(size) > kMaxDecompressedFileSize) {
      return std::unexpected(FileTooLarge(entry_name));
    }
    std::string data;
    // Links carry no data of their own.
    if (archive_entry_filetype(entry) == AE_IFREG) {
      for (;;) {
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n < 0) return std::unexpected(ArchiveError(a));
        if (n == 0) break;
        // Using up the total already fails: with 10 bytes remaining, a 10-byte block is refused.
        // `remaining` thus stays above 0 and the subtraction can't wrap.
        if (static_cast<size_t>(n) >= remaining) return std::unexpected(ChartTooLarge());
        remaining -= static_cast<size_t>(n);
        // Checked before appending, so `data` never outgrows the limit; a file of exactly 5242880
        // bytes passes.
        if (data.size() + static_cast<size_t>(n) > kMaxDecompressedFileSize) {
          return std::unexpected(FileTooLarge(entry_name));
        }
        data.append(buf, static_cast<size_t>(n));
      }
    }
    // Done after the counting, so the mark's three bytes still count towards both limits.
    StripBOM(&data);
    files.push_back({std::move(name), std::move(data)});
  }
  if (files.empty()) return std::unexpected(PlainError("no files in chart archive"));
  return files;
}

// Returns a configured but unopened reader; the caller chooses memory or a file as its source.
// Filter and format have to be registered before that open.
Result<ArchivePtr> NewReader() {
  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected(PlainError("failed to set up the archive reader"));
  // Only gzip-compressed tar: callers check the gzip magic first, since libarchive would read an
  // uncompressed tar as well.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  return a;
}

constexpr size_t kSniffLen = 512;

// Go's http.DetectContentType for what a misnamed chart archive may be: HTML, XML, PDF,
// PostScript, byte-order marks, the common image and archive formats, then text or binary.
// Audio, video and font signatures are left out (they read as binary here). `data` is the whole
// zero-filled buffer, so Go's four-byte windows around the byte-order marks always fit.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  auto is_ws = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  size_t ws = 0;
  while (ws < data.size() && is_ws(data[ws])) ws++;
  // The HTML and XML tests skip leading whitespace, while the exact signatures further down must
  // match from the first byte of `data`.
  std::string_view rest = data.substr(ws);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kHTML) {
    // One byte beyond the tag is needed, since the terminator is read at rest[tag.size()].
    if (rest.size() < tag.size() + 1) continue;
    bool match = true;
    for (size_t i = 0; i < tag.size() && match; i++) {
      char c = rest[i];
      // Clearing bit 0x20 upper-cases an ASCII letter ('h' 0x68 becomes 'H' 0x48). It is done only
      // where the tag has a letter, so '<', '!' and digits are compared unchanged.
      if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<char>(c & 0xDF);
      match = c == tag[i];
    }
    char next = rest[tag.size()];
    // The terminator stops short tags from matching longer ones: "<body>" fails "<B" because 'o'
    // follows, then matches "<BODY".
    if (match && (next == ' ' || next == '>')) return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Exact {
    std::string_view prefix;
    const char* type;
  };
  // Signatures containing a zero byte carry an explicit length, because a string_view built from a
  // plain literal ends at the first zero.
  static constexpr Exact kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& e : kExact) {
    if (data.starts_with(e.prefix)) return e.type;
  }
  // Control bytes mean binary, except tab, newline, form feed, carriage return and escape (0x1B).
  // Bytes from 0x80 up pass as text, so UTF-8 isn't mistaken for binary.
  for (unsigned char b : rest) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

void StripBOM(std::string* data) {
  // Removes one mark at most; a second one directly after it stays.
  if (std::string_view(*data).starts_with(kBOM)) data->erase(0, kBOM.size());
}

Result<std::vector<BufferedFile>> ReadArchiveFiles(std::string_view bytes) {
  if (!bytes.starts_with(kGzipMagic)) return std::unexpected(PlainError("gzip: invalid header"));
  ZARN_ASSIGN_OR_RETURN(ArchivePtr a, NewReader());
  // libarchive reads straight from `bytes`, which only has to live until ReadEntries returns.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(a.get()));
  }
  return ReadEntries(a.get());
}

Result<std::vector<BufferedFile>> ReadArchiveFile(const std::string& path) {
  {
    // The enclosing block closes this stream before libarchive opens the same path from its start.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(base::PathError("open", path, errno));
    // Helm sniffs a zero-filled 512-byte buffer, so a short file reads as binary.
    std::string head(kSniffLen, '\0');
    // A short read only sets the stream's fail state; the unread tail of `head` stays zero and the
    // magic test decides.
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (!head.starts_with(kGzipMagic)) {
      if (path.ends_with(".yml") || path.ends_with(".yaml")) {
        return std::unexpected(
            Errorf("file '{}' seems to be a YAML file, but expected a gzipped archive", path));
      }
      return std::unexpected(Errorf("file '{}' does not appear to be a gzipped archive; got '{}'",
                                    path, DetectContentType(head)));
    }
  }
  ZARN_ASSIGN_OR_RETURN(ArchivePtr a, NewReader());
  if (archive_read_open_filename(a.get(), path.c_str(), kBlockSize) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(a.get()));
  }
  return ReadEntries(a.get());
}

}  // namespace zarn::helm
