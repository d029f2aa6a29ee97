/*
 * Decodes JSON text, and values parsed beforehand, into plain structs and compares the outcome
 * with what Go's encoding/json gives. A StructType lists fields bound by pointer to the members of
 * one object, so that object must outlive the decode and is filled in place. Two tests hand text
 * to DecodeJSON, while another hands an Unmarshal result to DecodeStruct, which changes the order
 * in which keys are visited. The last test checks the places and type names that error texts are
 * built from.
 */
#include "platform/json/decode_struct.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/unmarshal.h"

namespace zarn::json {
namespace {

using value::Value;

// A request body of the kind HTTP handlers read: nested structs, lists of structs and of text,
// a map, numbers and flags.
struct Person {
  std::string name;
  std::string email;
};

// Several members start with a non-zero value so that a test can tell a field the decoder left
// alone from one it reset. With a zero count, a skipped null and a clearing null would look the
// same.
struct Request {
  std::string name = "preset";
  Person owner{.name = "preset"};
  std::vector<Person> members;
  std::vector<std::string> tags = {"preset"};
  std::map<std::string, std::string> labels = {{"preset", "1"}};
  int64_t count = 9;
  uint64_t size = 0;
  bool ok = false;
  double ratio = 0;
  bool dry_run = false;
  std::string anonymous;  // the one field of an anonymous struct
};

// The order matters to DecodedValuesByteWiseExactKeysAndPrefix, which replaces entry 0 to put its
// own decoder on the name. The entries point into p, so they are valid while p stays where it is.
std::vector<Field> PersonFields(Person& p) {
  return {String("name", &p.name), String("email", &p.email)};
}

// Error texts take their names from here. A mismatch on the whole document prints api.Request,
// while a field's place drops the package, as in Request.name. The members list takes PersonFields
// itself, not its result, because the elements do not exist until the array is read and need
// fields bound to their own addresses.
StructType RequestType(Request& r) {
  return {"api.Request",
          {String("name", &r.name), Struct("owner", {"api.Person", PersonFields(r.owner)}),
           StructList<Person>("members", &r.members, "[]api.Person", "api.Person", PersonFields),
           Strings("tags", &r.tags), StringMap("labels", &r.labels), Int("count", &r.count),
           Uint64("size", &r.size), Bool("ok", &r.ok), Float("ratio", &r.ratio),
           Bool("dryRun", &r.dry_run),
           Struct("s", {"struct { A string \"json:\\\"a\\\"\" }", {String("a", &r.anonymous)}})}};
}

// Flattens the request to one line, so that a single comparison also catches changes in fields a
// case did not mean to touch. Labels come out in key order because std::map is sorted.
std::string Dump(const Request& r) {
  std::string members;
  for (const Person& m : r.members) {
    members += (members.empty() ? "" : ",") + m.name + "<" + m.email + ">";
  }
  std::string tags;
  for (const std::string& t : r.tags) tags += (tags.empty() ? "" : ",") + t;
  std::string labels;
  for (const auto& [k, v] : r.labels) labels += (labels.empty() ? "" : ",") + k + "=" + v;
  return fmt::format(
      "name={} owner={}<{}> members=[{}] tags=[{}] labels=[{}] count={} size={} ok={} ratio={} "
      "dry={} a={}",
      r.name, r.owner.name, r.owner.email, members, tags, labels, r.count, r.size, r.ok, r.ratio,
      r.dry_run, r.anonymous);
}

// The expected results are what Go's json.Unmarshal gives for the same document and an equal
// struct (package "api" for the types).
TEST(DecodeStructTest, JSONTextDecodesAsEncodingJson) {
  // The untouched request. Its first 11 characters are "name=preset", so preset.substr(11) is the
  // rest of the line, and the spelling cases put their own name in front of it.
  const std::string preset =
      "name=preset owner=preset<> members=[] tags=[preset] labels=[preset=1] count=9 size=0 "
      "ok=false ratio=0 dry=false a=";
  struct Case {
    std::string json;
    std::string want;  // Dump, or the error text
    bool ok;
  };
  // In the full document the tags replace the preset list, while the labels keep preset=1 beside
  // k=v. Error places join the innermost struct's name to the path from the root, so a bad email
  // in owner is at Person.owner.email. List positions and map keys add nothing to the path: a bad
  // element of members is reported at Request.members, with the element's type instead of the
  // list's.
  std::vector<Case> cases = {
      {"{}", preset, true},
      {"null", preset, true},
      {R"({"name":"web","owner":{"name":"Ann","email":"ann@x"},"members":[{"name":"Bo"},null,)"
       R"({"EMAIL":"c@x"}],"tags":["a","b"],"labels":{"k":"v"},"count":-3,"size":7,"ok":true,)"
       R"("ratio":0.5,"s":{"a":"x"}})",
       "name=web owner=Ann<ann@x> members=[Bo<>,<>,<c@x>] tags=[a,b] labels=[k=v,preset=1] "
       "count=-3 size=7 ok=true ratio=0.5 dry=false a=x",
       true},
      // Keys of any case; of several spellings the last in the text wins; unknown keys ignored.
      {R"({"NAME":"web","Owner":{"Name":"Ann"},"dryrun":true,"DRYRUN":false,"other":[1,{}]})",
       "name=web owner=Ann<> members=[] tags=[preset] labels=[preset=1] count=9 size=0 ok=false "
       "ratio=0 dry=false a=",
       true},
      {R"({"Name":"a","name":"b"})", "name=b" + preset.substr(11), true},
      {R"({"name":"b","Name":"a"})", "name=a" + preset.substr(11), true},
      {R"({"name":"a","NAME":"b","name":"c"})", "name=c" + preset.substr(11), true},
      // Null leaves text, numbers and structs, and empties lists and maps.
      {R"({"name":null,"tags":null,"labels":null,"owner":null,"members":null,"count":null})",
       "name=preset owner=preset<> members=[] tags=[] labels=[] count=9 size=0 ok=false ratio=0 "
       "dry=false a=",
       true},
      // A map gains keys; a struct keeps the fields the object does not name.
      {R"({"labels":{"a":"1","preset":null}})",
       "name=preset owner=preset<> members=[] tags=[preset] labels=[a=1,preset=] count=9 size=0 "
       "ok=false ratio=0 dry=false a=",
       true},
      {R"({"owner":{"email":"e@x"}})",
       "name=preset owner=preset<e@x> members=[] tags=[preset] labels=[preset=1] count=9 size=0 "
       "ok=false ratio=0 dry=false a=",
       true},
      {R"({"tags":["x",null]})",
       "name=preset owner=preset<> members=[] tags=[x,] labels=[preset=1] count=9 size=0 "
       "ok=false ratio=0 dry=false a=",
       true},
      {"[]", "json: cannot unmarshal array into Go value of type api.Request", false},
      {R"("text")", "json: cannot unmarshal string into Go value of type api.Request", false},
      {R"({"name":1})",
       "json: cannot unmarshal number into Go struct field Request.name of type string", false},
      {R"({"owner":"x"})",
       "json: cannot unmarshal string into Go struct field Request.owner of type api.Person",
       false},
      {R"({"owner":{"email":5}})",
       "json: cannot unmarshal number into Go struct field Person.owner.email of type string",
       false},
      {R"({"members":{}})",
       "json: cannot unmarshal object into Go struct field Request.members of type []api.Person",
       false},
      {R"({"members":[5]})",
       "json: cannot unmarshal number into Go struct field Request.members of type api.Person",
       false},
      {R"({"members":[{"email":[]}]})",
       "json: cannot unmarshal array into Go struct field Person.members.email of type string",
       false},
      {R"({"tags":"x"})",
       "json: cannot unmarshal string into Go struct field Request.tags of type []string", false},
      {R"({"tags":[1]})",
       "json: cannot unmarshal number into Go struct field Request.tags of type string", false},
      {R"({"labels":[]})",
       "json: cannot unmarshal array into Go struct field Request.labels of type "
       "map[string]string",
       false},
      {R"({"labels":{"a":1}})",
       "json: cannot unmarshal number into Go struct field Request.labels of type string", false},
      {R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Request.count of type int", false},
      {R"({"count":"1"})",
       "json: cannot unmarshal string into Go struct field Request.count of type int", false},
      {R"({"size":-1})",
       "json: cannot unmarshal number -1 into Go struct field Request.size of type uint64", false},
      {R"({"ok":"yes"})",
       "json: cannot unmarshal string into Go struct field Request.ok of type bool", false},
      {R"({"ratio":"x"})",
       "json: cannot unmarshal string into Go struct field Request.ratio of type float64", false},
      // An anonymous struct has no name.
      {R"({"s":{"a":1}})", "json: cannot unmarshal number into Go struct field .s.a of type string",
       false},
      // The first error in the text's order is the one reported.
      {R"({"name":1,"count":"x"})",
       "json: cannot unmarshal number into Go struct field Request.name of type string", false},
      {R"({"count":"x","name":1})",
       "json: cannot unmarshal string into Go struct field Request.count of type int", false},
      {R"({"name":"web")", "unexpected end of JSON input", false},
      {R"({"name":"web"} x)", "invalid character 'x' after top-level value", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each case needs a fresh request, since decoding merges into what is there and earlier
    // results would show through.
    Request r;
    auto got = DecodeJSON(c.json, RequestType(r));
    if (!c.ok) {
      // This has to come before got.error(), which needs a result that holds an error. A failed
      // ASSERT also ends the whole test, so the later cases do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Dump(r), c.want);
  }
}

// Numbers at the edges of the integer fields, and what an error says of them.
TEST(DecodeStructTest, IntegerFieldsTakeWholeNumbersInRange) {
  struct Case {
    std::string json;
    std::string want;  // "<count> <size>" or the error text
  };
  // The first row holds the lowest int64 and 2^64 - 2048, the largest double below 2^64. Numbers
  // are judged by value, not spelling, so 1e3 is the whole number 1000. 9223372036854775808 is one
  // above the int64 maximum and is refused; the text shows 9223372036854776000, the shortest
  // digits that identify the double 2^63, padded with zeros as Go prints a float64.
  std::vector<Case> cases = {
      {R"({"count":-9223372036854775808,"size":18446744073709549568})",
       "-9223372036854775808 18446744073709549568"},
      {R"({"count":1e3,"size":0})", "1000 0"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854776000 into Go struct field Request.count of "
       "type int"},
      {R"({"count":1e30})",
       "json: cannot unmarshal number 1e+30 into Go struct field Request.count of type int"},
      {R"({"size":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709552000 into Go struct field Request.size of "
       "type uint64"},
      {R"({"size":0.5})",
       "json: cannot unmarshal number 0.5 into Go struct field Request.size of type uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Request r;
    auto got = DecodeJSON(c.json, RequestType(r));
    EXPECT_EQ(got ? fmt::format("{} {}", r.count, r.size) : got.error().Text(), c.want);
  }
}

// Values decoded before (YAML documents converted to JSON values) keep no text order: their keys
// are visited byte-wise, as sigs.k8s.io/yaml hands them to encoding/json. Exact-key decoding
// ignores other spellings, and a prefix goes before the decoder's type errors only.
TEST(DecodeStructTest, DecodedValuesByteWiseExactKeysAndPrefix) {
  struct Case {
    std::string name;
    std::string json;
    DecodeOptions options;
    std::string want;  // "<name>|<email>" or the error text
  };
  const std::string prefix = "error unmarshaling JSON: while decoding JSON: ";
  // Upper case sorts before lower case in bytes: Name (N is 0x4E) is visited before name (n is
  // 0x6E), so b is stored last although Name comes later in the text. NAME precedes Name in the
  // same way, so a wins there. With kExact, Name and EMAIL are both skipped, which leaves the
  // preset name and takes f from email.
  std::vector<Case> cases = {
      {"byte-wise last spelling wins", R"({"name":"b","Name":"a"})", {}, "b|"},
      {"without the exact key too", R"({"NAME":"b","Name":"a"})", {}, "a|"},
      {"exact keys only",
       R"({"Name":"a","EMAIL":"e","email":"f"})",
       {.keys = KeyMatch::kExact},
       "preset|f"},
      {"prefixed type error",
       R"({"email":true})",
       {.type_error_prefix = prefix},
       prefix + "json: cannot unmarshal bool into Go struct field Person.email of type string"},
      {"prefixed document error",
       "[1]",
       {.type_error_prefix = prefix},
       prefix + "json: cannot unmarshal array into Go value of type api.Person"},
      {"custom decoder's error as it is",
       R"({"name":"boom"})",
       {.type_error_prefix = prefix},
       "boom at Person.name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing to a Value first is what drops the text order. DecodeJSON on the first case's text
    // would end with a, as the test of JSON text shows.
    Decoded doc = Unmarshal(c.json);
    ASSERT_TRUE(doc.error.IsNull()) << doc.error.Text();
    Person p{.name = "preset"};
    std::vector<Field> fields = PersonFields(p);
    // Takes the place of the plain text decoder for name. It writes through a reference to p, so p
    // must outlive the decode. The place in at already includes this field, hence "boom at
    // Person.name".
    fields[0] = Custom("name", [&p](const Value& v, const At& at) -> Result<void> {
      if (v.AsString() == "boom") return std::unexpected(Errorf("boom at {}", at.place.Field()));
      p.name = v.AsString();
      return {};
    });
    auto got = DecodeStruct(doc.value, {"api.Person", fields}, At{.options = c.options});
    EXPECT_EQ(got ? p.name + "|" + p.email : got.error().Text(), c.want);
  }
}

// Callers that name fields themselves start from an explicit place; Member continues it as Go
// names nested fields.
TEST(DecodeStructTest, PlacesNameFieldsAsEncodingJson) {
  EXPECT_EQ(Place{}.Field(), "");
  EXPECT_EQ(Place::Named("Release.info").Field(), "Release.info");
  // Member swaps the leading struct name for the new type's name without its package and keeps the
  // path: Release.info becomes Info.info, then gains .status.
  EXPECT_EQ(Place::Named("Release.info").Member("release.Info", "status").Field(),
            "Info.info.status");
  EXPECT_EQ(Place{}.Member("v1.Config", "clusters").Member("v1.NamedCluster", "cluster").Field(),
            "NamedCluster.clusters.cluster");
  // With an empty field text the error speaks of a Go value instead of a Go struct field.
  EXPECT_EQ(UnmarshalTypeError("object", "", "[]interface {}").Text(),
            "json: cannot unmarshal object into Go value of type []interface {}");
}

}  // namespace
}  // namespace zarn::json
