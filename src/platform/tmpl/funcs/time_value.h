#pragma once

// Go's time.Time (and the small named types its methods return) as template values: printed
// with Go's String forms, JSON as RFC 3339 text, and the methods templates call on them
// (.Unix, .Format "2006", .Year, .UTC, .Add ...).

#include <memory>
#include <optional>
#include <string>

#include "platform/golang/time_instant.h"
#include "platform/json/marshal.h"
#include "platform/tmpl/func.h"

namespace zarn::tmpl::funcs {

class TimeValue : public TypedObject, public json::Marshaler {
 public:
  explicit TimeValue(golang::Time t) : t_(std::move(t)) {}
  static value::Value Make(golang::Time t) {
    return value::Value(std::make_shared<TimeValue>(std::move(t)));
  }
  // The time inside a value, if it is one.
  static const golang::Time* Get(const value::Value& v);

  const golang::Time& time() const { return t_; }

  std::string TypeName() const override { return "time.Time"; }
  bool Field(const std::string&, value::Value*) const override { return false; }
  std::string Format() const override { return t_.String(); }
  std::optional<Signature> MethodSignature(std::string_view name) const override;
  Result<value::Value> CallMethod(const std::string& name,
                                  const std::vector<value::Value>& args) override;
  Result<std::string> MarshalJSON(bool escape_html) const override;

 private:
  golang::Time t_;
};

// A Go named integer type with a String method (time.Month, time.Weekday, time.Duration).
class NamedInt : public value::Object {
 public:
  NamedInt(std::string type, int64_t v, std::string text)
      : type_(std::move(type)), v_(v), text_(std::move(text)) {}
  std::string TypeName() const override { return type_; }
  bool Field(const std::string&, value::Value*) const override { return false; }
  std::string Format() const override { return text_; }
  int64_t value() const { return v_; }

 private:
  std::string type_;
  int64_t v_;
  std::string text_;
};

value::Value MakeDuration(int64_t ns);

}  // namespace zarn::tmpl::funcs
