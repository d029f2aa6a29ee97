// Sprig's base64/base32, path, URL and network functions.

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/golang/base64.h"
#include "platform/golang/path.h"
#include "platform/golang/url.h"
#include "platform/tmpl/funcs/go_reflect.h"
#include "platform/tmpl/funcs/random.h"
#include "platform/tmpl/funcs/sprig_internal.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Kind;

// Registers the base64, base32, path, URL and host lookup functions. Base32 is coded here, with
// this alphabet for encoding and B32Value as its inverse; base64, paths and URL parsing are left
// to the golang helpers. Both decoders report failure through an err string, which b64dec and
// b32dec return as their ordinary result, so bad input does not stop the template. The encoders
// charge the growth of their output before producing it.
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string Base32Encode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 5) {
    unsigned char b[5] = {0, 0, 0, 0, 0};
    // The last group may hold one to four bytes; the rest of b stays zero, which supplies the
    // padding bits.
    size_t n = std::min<size_t>(5, s.size() - i);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<unsigned char>(s[i + k]);
    uint64_t bits = 0;
    for (unsigned char x : b) bits = bits << 8 | x;
    // Characters that carry data for n input bytes, 8n/5 rounded up; the other places become '='.
    // The single byte "f" (01100110) splits into 01100 and 11000, giving "MY======".
    static const size_t kChars[6] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; ++k) {
      if (k < kChars[n]) {
        out.push_back(kB32[(bits >> (35 - 5 * k)) & 31]);
      } else {
        out.push_back('=');
      }
    }
  }
  return out;
}

// Returns -1 for everything outside the alphabet, lower case letters and '=' included.
int B32Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// base32.StdEncoding.DecodeString (newlines removed first, offsets count without them).
bool Base32Decode(std::string_view raw, std::string* out, std::string* err) {
  std::string stripped;
  for (char c : raw) {
    if (c != '\n' && c != '\r') stripped.push_back(c);
  }
  std::string_view src = stripped;
  const size_t olen = src.size();
  auto corrupt = [&](size_t off) {
    *err = "illegal base32 data at input byte " + std::to_string(off);
    return false;
  };
  bool end = false;
  while (!src.empty() && !end) {
    int dbuf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int dlen = 8;
    for (int j = 0; j < 8;) {
      // The input ended inside a group, and the offset points to where that group began: "MY"
      // without padding fails with j at 2 and reports byte 0.
      if (src.empty()) return corrupt(olen - src.size() - static_cast<size_t>(j));
      unsigned char in = static_cast<unsigned char>(src[0]);
      src.remove_prefix(1);
      // Padding is accepted only after two characters, the least that make a byte, and only in the
      // last group. Any other '=' reaches B32Value and is rejected as a bad character.
      if (in == '=' && j >= 2 && src.size() < 8) {
        // This '=' and what follows must fill the group to eight, so too little padding is
        // reported at the end of the input.
        if (src.size() + static_cast<size_t>(j) < 7) return corrupt(olen);
        for (int k = 0; k < 7 - j; ++k) {
          // Once padding starts, the rest of the group must be '=' as well.
          if (src.size() > static_cast<size_t>(k) && src[k] != '=') {
            return corrupt(olen - src.size() + static_cast<size_t>(k) - 1);
          }
        }
        dlen = j;
        end = true;
        // Three or six characters cannot come from whole bytes; the encoder produces 2, 4, 5, 7 or
        // 8.
        if (dlen == 1 || dlen == 3 || dlen == 6) return corrupt(olen - src.size() - 1);
        break;
      }
      int v = B32Value(in);
      // The character has already been removed from src, hence the -1 to point back at it.
      if (v < 0) return corrupt(olen - src.size() - 1);
      dbuf[j] = v;
      ++j;
    }
    uint64_t bits = 0;
    // Unfilled places are zero, so a short group keeps its bytes at the same bit positions as a
    // full one.
    for (int v : dbuf) bits = bits << 5 | static_cast<uint64_t>(v);
    // Whole bytes for each data length; "MY======" has length 2 and gives one byte, bits 39 to 32.
    static const int kBytes[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    int nbytes = kBytes[dlen];
    for (int k = 0; k < nbytes; ++k) out->push_back(static_cast<char>(bits >> (32 - 8 * k)));
  }
  return true;
}

// Sprig's dictGetOrEmpty: a string entry, "" when absent, an error for another type.
Result<std::string> DictString(const value::Map& d, const std::string& key) {
  auto it = d->items.find(key);
  if (it == d->items.end()) return std::string();
  // A key that is present but nil is an error, unlike an absent key.
  if (it->second.IsNil()) return std::unexpected(NilDereference());
  if (it->second.kind() != Kind::kString) {
    return std::unexpected(PlainError("unable to parse " + key +
                                      " key, must be of type string, but " + KindName(it->second) +
                                      " found"));
  }
  return it->second.AsString();
}

Result<std::string> UrlJoin(const value::Map& d) {
  golang::URL u;
  ZARN_ASSIGN_OR_RETURN(u.scheme, DictString(d, "scheme"));
  ZARN_ASSIGN_OR_RETURN(u.host, DictString(d, "host"));
  ZARN_ASSIGN_OR_RETURN(u.path, DictString(d, "path"));
  ZARN_ASSIGN_OR_RETURN(u.raw_query, DictString(d, "query"));
  ZARN_ASSIGN_OR_RETURN(u.opaque, DictString(d, "opaque"));
  ZARN_ASSIGN_OR_RETURN(u.fragment, DictString(d, "fragment"));
  ZARN_ASSIGN_OR_RETURN(std::string userinfo, DictString(d, "userinfo"));
  if (!userinfo.empty()) {
    // Wraps the text in a dummy URL so that ParseURL splits and checks it: "user:pw" comes back as
    // a name and a password.
    auto tmp = golang::ParseURL("proto://" + userinfo + "@host");
    if (!tmp) {
      return std::unexpected(PlainError("unable to parse userinfo in dict: " + tmp.error().Text()));
    }
    u.has_user = tmp->has_user;
    u.username = tmp->username;
    // Kept apart from the password itself, so that an empty password differs from none.
    u.password_set = tmp->password_set;
    u.password = tmp->password;
  }
  return u.String();
}

Result<value::Map> UrlParse(const std::string& s) {
  auto u = golang::ParseURL(s);
  if (!u) return std::unexpected(PlainError("unable to parse url: " + u.error().Text()));
  auto d = std::make_shared<value::MapData>();
  d->items["scheme"] = Value(u->scheme);
  d->items["host"] = Value(u->host);
  // An addition to the keys UrlJoin reads; joining a parsed map ignores it and uses host.
  d->items["hostname"] = Value(u->Hostname());
  d->items["path"] = Value(u->path);
  d->items["query"] = Value(u->raw_query);
  d->items["opaque"] = Value(u->opaque);
  d->items["fragment"] = Value(u->fragment);
  d->items["userinfo"] = Value(u->UserString());
  return d;
}

// net.LookupHost: the addresses of a name as text.
std::vector<std::string> LookupHost(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup gives an empty list and leaves nothing to free; the caller turns the empty
  // list into an error.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string a(buf);
    bool dup = false;
    // Drops repeats and keeps the resolver's order.
    for (const auto& x : out) dup = dup || x == a;
    if (!dup) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

// Writes only one of its outputs: out on success, err on failure.
bool DecodeStd(std::string_view s, std::string* out, std::string* err) {
  Result<std::string> bytes = golang::Base64Decode(s);
  if (!bytes) {
    *err = bytes.error().Text();
    return false;
  }
  *out = std::move(*bytes);
  return true;
}

void AddEncodingFuncs(FuncMap& m) {
  m["b64enc"] = MakeFunc([](CallContext& ctx, std::string s) -> Result<std::string> {
    // Base64 turns 3 bytes into 4, so only the extra third is charged: 30 bytes cost 10.
    ZARN_TRY(ChargeSize(ctx, s.size() / 3));
    return golang::Base64Encode(s);
  });
  m["b64dec"] = MakeFunc([](std::string s) -> std::string {
    std::string out;
    std::string err;
    if (!DecodeStd(s, &out, &err)) return err;
    return out;
  });
  m["b32enc"] = MakeFunc([](CallContext& ctx, std::string s) -> Result<std::string> {
    // Base32 turns 5 bytes into 8, so the growth is three fifths: 50 bytes cost 30.
    ZARN_TRY(ChargeSize(ctx, s.size() * 3 / 5));
    return Base32Encode(s);
  });
  m["b32dec"] = MakeFunc([](std::string s) -> std::string {
    std::string out;
    std::string err;
    if (!Base32Decode(s, &out, &err)) return err;
    return out;
  });

  // Registers the path functions twice with the same behavior, as base and osBase for example.
  for (std::string prefix : {"", "os"}) {
    auto name = [&](std::string n) {
      if (prefix.empty()) return n;
      // Subtracting 32 upper-cases an ASCII letter, so isAbs becomes osIsAbs. It holds only for
      // names that start in lower case.
      n[0] = static_cast<char>(n[0] - 32);
      return prefix + n;
    };
    m[name("base")] = MakeFunc([](std::string p) { return golang::PathBase(p); });
    m[name("dir")] = MakeFunc([](std::string p) { return golang::PathDir(p); });
    m[name("clean")] = MakeFunc([](std::string p) { return golang::PathClean(p); });
    m[name("ext")] = MakeFunc([](std::string p) { return golang::PathExt(p); });
    m[name("isAbs")] = MakeFunc([](std::string p) { return golang::PathIsAbs(p); });
  }

  m["urlParse"] = MakeFunc([](std::string s) { return UrlParse(s); });
  m["urlJoin"] = MakeFunc([](value::Map d) { return UrlJoin(d); });

  m["getHostByName"] = MakeFunc([](std::string name) -> Result<std::string> {
    std::vector<std::string> addrs = LookupHost(name);
    // Must come before the random pick, which needs at least one address. The text matches the
    // panic of Go's Intn on an empty range.
    if (addrs.empty()) return std::unexpected(PlainError("invalid argument to Intn"));
    // Picks at random, so a name with several addresses can give a different one on each call.
    return addrs[RandomBelow(addrs.size())];
  });
}

}  // namespace zarn::tmpl::funcs
