/*
 * Splits PEM text into decoded blocks by reading them one after another from a memory BIO. The BIO
 * keeps its position, so repeated ReadBlock calls move through the text.
 */
#include "platform/pki/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace zarn::pki {

namespace {

// Reads the next block from `bio`; nothing at the end of the text or at a malformed block.
std::optional<PemBlock> ReadBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    // Reaching the end of the text queues an error too, so the queue is cleared even in the normal
    // case.
    ERR_clear_error();
    return std::nullopt;
  }
  // Copies the contents by length, as DER may contain zero bytes.
  PemBlock block{.type = name, .bytes = std::string(reinterpret_cast<char*>(data), len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

// The BIO reads `text` in place, so the text must outlive it.
std::unique_ptr<BIO, int (*)(BIO*)> MemoryBio(std::string_view text) {
  return {BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free};
}

}  // namespace

std::optional<PemBlock> DecodeFirstPem(std::string_view text) {
  auto bio = MemoryBio(text);
  if (!bio) return std::nullopt;
  return ReadBlock(bio.get());
}

std::vector<PemBlock> DecodeAllPem(std::string_view text) {
  std::vector<PemBlock> out;
  auto bio = MemoryBio(text);
  if (!bio) return out;
  while (auto block = ReadBlock(bio.get())) out.push_back(std::move(*block));
  return out;
}

}  // namespace zarn::pki
