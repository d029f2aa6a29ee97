// Sprig's semver and semverCompare, on the semantic-version library.

#include <string>

#include "platform/json/marshal.h"
#include "platform/json/writer.h"
#include "platform/semver/constraints.h"
#include "platform/semver/version.h"
#include "platform/tmpl/funcs/sprig_internal.h"

namespace zarn::tmpl::funcs {
namespace {

// *semver.Version (or the Version value that its Inc* methods return).
class VersionValue : public TypedObject, public json::Marshaler {
 public:
  // `pointer` changes only the reported type name; formatting, methods and JSON are the same for
  // both forms.
  VersionValue(semver::Version v, bool pointer) : v_(std::move(v)), pointer_(pointer) {}
  // Defaults to the pointer form, which is what semver returns; only the Inc methods ask for the
  // other.
  static Value Make(semver::Version v, bool pointer = true) {
    return Value(std::make_shared<VersionValue>(std::move(v), pointer));
  }

  std::string TypeName() const override { return pointer_ ? "*semver.Version" : "semver.Version"; }
  // There are no fields to read: a template reaches the parts of a version through methods.
  bool Field(const std::string&, Value*) const override { return false; }
  std::string Format() const override { return v_.String(); }

  // Describes the methods that CallMethod carries out. The two lists of names must stay in step: a
  // name missing here is reported as no method, and one missing there ends in its final error.
  std::optional<Signature> MethodSignature(std::string_view name) const override {
    Signature s;
    if (name == "Major" || name == "Minor" || name == "Patch") {
      s.result = GoType::Uint64();
    } else if (name == "Prerelease" || name == "Metadata" || name == "Original" ||
               name == "String") {
      s.result = GoType::String();
    } else if (name == "Compare") {
      // The comparisons take the other version as their single argument, declared in the pointer
      // form.
      s.params = {GoType::Object("*semver.Version")};
      s.result = GoType::Int();
    } else if (name == "LessThan" || name == "LessThanEqual" || name == "GreaterThan" ||
               name == "GreaterThanEqual" || name == "Equal") {
      s.params = {GoType::Object("*semver.Version")};
      s.result = GoType::Bool();
    } else if (name == "IncMajor" || name == "IncMinor" || name == "IncPatch") {
      s.result = GoType::Object("semver.Version");
    } else {
      return std::nullopt;
    }
    return s;
  }

  Result<Value> CallMethod(const std::string& name, const std::vector<Value>& args) override {
    // The methods without parameters come first and never look at args.
    if (name == "Major") return Value::Uint64(v_.Major());
    if (name == "Minor") return Value::Uint64(v_.Minor());
    if (name == "Patch") return Value::Uint64(v_.Patch());
    if (name == "Prerelease") return Value(v_.Prerelease());
    if (name == "Metadata") return Value(v_.Metadata());
    if (name == "Original") return Value(v_.Original());
    if (name == "String") return Value(v_.String());
    // Wrapped with pointer false, to agree with the "semver.Version" result that MethodSignature
    // declares.
    if (name == "IncMajor") return Make(v_.IncMajor(), false);
    if (name == "IncMinor") return Make(v_.IncMinor(), false);
    if (name == "IncPatch") return Make(v_.IncPatch(), false);
    // o stays null when the argument is absent, is not an object, or is an object of another type,
    // so the three cases share the handling below. It borrows from args and is used only during
    // this call.
    const VersionValue* o = nullptr;
    if (!args.empty() && args[0].kind() == value::Kind::kObject) {
      o = dynamic_cast<const VersionValue*>(args[0].AsObject().get());
    }
    // Equal answers false for a nil version; the other comparisons dereference it.
    if (!o && name == "Equal") return Value(false);
    if (!o)
      return std::unexpected(
          PlainError("runtime error: invalid memory address or nil pointer dereference"));
    // Every comparison is read from the sign of this one result, with the receiver on the left:
    // LessThan is true when v_ comes before o's version.
    int c = v_.Compare(o->v_);
    if (name == "Compare") return Value::Int(c);
    if (name == "LessThan") return Value(c < 0);
    if (name == "LessThanEqual") return Value(c <= 0);
    if (name == "GreaterThan") return Value(c > 0);
    if (name == "GreaterThanEqual") return Value(c >= 0);
    if (name == "Equal") return Value(c == 0);
    // With a version as argument, this is reached only by a name that MethodSignature does not
    // list.
    return std::unexpected(Errorf("can't call method/function {:?} with 0 results", name));
  }

  Result<std::string> MarshalJSON(bool html) const override {
    // A version is written to JSON as a string with the same text as Format, not as an object;
    // html is passed on to the quoting.
    return json::Quote(v_.String(), html);
  }

 private:
  semver::Version v_;
  bool pointer_;
};

}  // namespace

void AddSemverFuncs(FuncMap& m) {
  Func sv = MakeFunc([](std::string s) -> Result<Value> {
    // Text that is no version makes the call fail with the parser's error.
    ZARN_ASSIGN_OR_RETURN(semver::Version v, semver::NewVersion(s));
    return VersionValue::Make(std::move(v));
  });
  // The lambda returns a general Value, so the result type is set by hand; it has to happen before
  // sv is copied into the map.
  sv.sig.result = GoType::Object("*semver.Version");
  m["semver"] = sv;
  m["semverCompare"] = MakeFunc([](std::string constraint, std::string version) -> Result<bool> {
    // The constraint is parsed first, so if both arguments are bad its error is the one returned.
    ZARN_ASSIGN_OR_RETURN(semver::Constraints c, semver::NewConstraint(constraint));
    ZARN_ASSIGN_OR_RETURN(semver::Version v, semver::NewVersion(version));
    return c.Check(v);
  });
}

}  // namespace zarn::tmpl::funcs
