/*
 * Builds JSON text by appending to one string as the calls arrive, with no tree in between. Commas
 * come from BeforeValue, which consults a stack holding one flag per open container, so each Begin
 * call needs its matching End. A failure does not stop the output: the first error is kept, null
 * takes the value's place, and the caller has to look at ok() before using the text.
 */
#include "platform/json/writer.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/golang/strconv_float.h"
#include "platform/golang/utf8.h"
#include "platform/json/marshal.h"

namespace zarn::json {

std::string Quote(std::string_view s, bool escape_html) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        out.push_back(static_cast<char>(b));
      } else {
        switch (b) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
      }
      i++;
      continue;
    }
    auto [r, n] = golang::DecodeRune(s.substr(i));
    // Length 1 marks a byte that did not decode; a genuine U+FFFD in the input takes three bytes
    // and is copied below as it stands.
    if (r == golang::kRuneError && n == 1) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

Result<std::string> FormatNumber(double f) {
  if (std::isnan(f) || std::isinf(f)) {
    return std::unexpected(Errorf("json: unsupported value: {}", golang::FormatFloat(f, 'g', -1)));
  }
  double a = std::fabs(f);
  char fmt = 'f';
  // Zero is excluded because it would otherwise fall under 1e-6 and gain an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  std::string s = golang::FormatFloat(f, fmt, -1);
  if (fmt == 'e') {
    // e-09 becomes e-9, as Go writes it.
    size_t n = s.size();
    // "1e-07" matches on its last four characters and loses the 0; "1e-10" and "1e+21" stay as
    // they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

void Writer::BeforeValue() {
  // The key has already written the comma and colon and cleared the container's flag, so its value
  // adds nothing.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::Fail(Error err) {
  if (error_.IsNull()) error_ = std::move(err);
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  out_ += Quote(key, escape_html_);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  out_ += Quote(s, escape_html_);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t i) {
  BeforeValue();
  out_ += std::to_string(i);
}

void Writer::Uint(uint64_t u) {
  BeforeValue();
  out_ += std::to_string(u);
}

void Writer::Float(double f) {
  BeforeValue();
  auto s = FormatNumber(f);
  if (!s) {
    Fail(s.error());
    out_ += "null";
    return;
  }
  out_ += *s;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

void Writer::StringList(const std::vector<std::string>& items) {
  BeginArray();
  for (const auto& s : items) String(s);
  EndArray();
}

void Writer::Value(const value::Value& v) {
  // Marshal runs before anything is written, so just one of Null and Raw calls BeforeValue and a
  // single comma results.
  auto text = Marshal(v, escape_html_);
  if (!text) {
    Fail(text.error());
    Null();
    return;
  }
  Raw(*text);
}

}  // namespace zarn::json
