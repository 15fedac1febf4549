/*
 * Runs template texts through parsing and execution and compares the output, or the error's text
 * and kind, with what is expected. Most tests are tables of small templates run against one shared
 * record built by data(), and run() gives each case a new Template, so definitions cannot leak
 * from one case to the next. Error tables keep parse failures, which name just a line, apart from
 * execution failures, which also name a column and the failing expression. The later tests use
 * writers that count or refuse bytes to check streaming and the size limits. The last two check
 * the JSON form of values and the escaping functions directly.
 */
#include "internal/gotemplate/template.h"

#include <limits>

#include "internal/json/json.h"
#include "tests/testutil/testutil.h"

namespace imgferry::internal::gotemplate {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;
using ::testing::HasSubstr;

// The type name is part of the fixture: %T, %#v and error texts print it, so renaming it breaks
// expected strings. With no items this gives an empty list that is not nil, unlike the NilList
// field of data().
Value strings(std::initializer_list<const char*> items) {
  List l;
  for (const char* s : items) l.push_back(Value::String(s));
  return Value::MakeList(std::move(l)).WithTypeName("[]string");
}

// The elements are signed Int values under the type name []int, which is why %#v of the Ints field
// is expected as []int{1, 2, 3}.
Value ints(std::initializer_list<int64_t> items) {
  List l;
  for (int64_t i : items) l.push_back(Value::Int(i));
  return Value::MakeList(std::move(l)).WithTypeName("[]int");
}

// The record most cases run on, as a struct main.T would look.
Value data() {
  // Neither the insertion order here nor numeric order is sorted key order, which is one, three,
  // two. That lets the tables tell sorted output apart: ranging over the values must give 132, not
  // 123.
  Map m;
  m["one"] = Value::Int(1);
  m["two"] = Value::Int(2);
  m["three"] = Value::Int(3);
  // A comes before B, and both the plain form {x 7} and the %#v form rely on that order.
  Value inner = Value::MakeStruct("main.Inner", {{"A", Value::String("x")}, {"B", Value::Int(7)}});
  // It calls AsInt on each argument without checking its kind, so templates should pass it
  // integers. The call case passes 2 and 3 and expects 5. Printing the field without calling it is
  // an execution error.
  Value add = Value::Func([](std::span<const Value> args) -> Result<Value> {
    int64_t sum = 0;
    for (const auto& a : args) sum += a.AsInt();
    return Value::Int(sum);
  });
  // Changing a field here touches several tables at once. The three typed nils sit beside empty
  // containers because the two differ: under %#v NilMap is map[string]string(nil) while EmptyMap
  // is map[string]interface {}{}. Nested and EmptyMap are given no type name. Big is the largest
  // uint64, which no signed 64-bit integer can hold.
  return Value::MakeStruct(
      "main.T",
      {
          {"Name", Value::String("imgferry")},
          {"Count", Value::Int(3)},
          {"Float", Value::Float(1.5)},
          {"Big", Value::Uint(std::numeric_limits<uint64_t>::max())},
          {"True", Value::Bool(true)},
          {"False", Value::Bool(false)},
          {"Empty", Value::String("")},
          {"NilPtr", Value::Nil("*main.Inner")},
          {"NilList", Value::Nil("[]string")},
          {"NilMap", Value::Nil("map[string]string")},
          {"List", strings({"a", "b", "c"})},
          {"Ints", ints({1, 2, 3})},
          {"EmptyList", strings({})},
          {"Nested", Value::MakeList({ints({1, 2}), ints({3, 4})})},
          {"Map", Value::MakeMap(std::move(m)).WithTypeName("map[string]int")},
          {"EmptyMap", Value::MakeMap({})},
          {"Inner", inner},
          {"HTML", Value::String("<b>\"it's\"</b>")},
          {"Time", Value::MakeStruct("time.Time", {}).WithText("2023-01-02 03:04:05 +0000 UTC")},
          {"Fn", add},
      });
}

// Funcs has to come before Parse, since Parse rejects names it does not know. Parse and execution
// errors leave by the same return, so a caller that cares which step failed must look at the
// error's text or kind.
Result<std::string> run(std::string_view text, const Value& dot, const FuncMap& funcs = {}) {
  Template t("t");
  t.Funcs(funcs);
  RETURN_IF_ERROR(t.Parse(text));
  return t.ExecuteToString(dot);
}

// Both strings are template or output bytes after C++ unescaping, so a backslash meant for the
// template is doubled in the tables unless the literal is raw.
struct Case {
  const char* name;
  const char* text;
  const char* want;
};

// The check on got comes before the dereference because a failed run has no string to compare. A
// fatal failure leaves this helper and skips the remaining cases, while the calling test goes on.
// The trace names the case, as the failing line is the same for all of them.
void runCases(std::span<const Case> cases, const Value& dot) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    auto got = run(c.text, dot);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

// A missing map key prints as <no value>, and looking further into it is still no error, whereas a
// nil pointer prints as <nil>. Nil lists and maps print like empty ones, [] and map[].
TEST(GoTemplate, TextFieldsAndPrinting) {
  const Case cases[] = {
      {"empty", "", ""},
      {"text", "hello, world\n", "hello, world\n"},
      {"field", "{{.Name}}", "imgferry"},
      {"nested field", "{{.Inner.A}}-{{.Inner.B}}", "x-7"},
      {"map key", "{{.Map.two}}", "2"},
      {"missing map key", "{{.Map.missing}}", "<no value>"},
      {"through missing key", "{{.Map.missing.deeper}}", "<no value>"},
      {"nil map key", "{{.NilMap.x}}", "<no value>"},
      {"struct", "{{.Inner}}", "{x 7}"},
      {"list", "{{.List}}", "[a b c]"},
      {"nested list", "{{.Nested}}", "[[1 2] [3 4]]"},
      {"map sorted", "{{.Map}}", "map[one:1 three:3 two:2]"},
      {"empty containers", "{{.EmptyList}}{{.EmptyMap}}", "[]map[]"},
      {"typed nils", "{{.NilPtr}} {{.NilList}} {{.NilMap}}", "<nil> [] map[]"},
      {"float", "{{.Float}}", "1.5"},
      {"bools", "{{.True}} {{.False}}", "true false"},
      {"uint", "{{.Big}}", "18446744073709551615"},
      {"custom text", "{{.Time}}", "2023-01-02 03:04:05 +0000 UTC"},
      {"custom text nested", "{{printf \"%v|%s\" .Time .Time}}", "2023-01-02 03:04:05 +0000 UTC|2023-01-02 03:04:05 +0000 UTC"},
      {"action spans lines", "{{.Name\n}}", "imgferry"},
      {"comment", "a{{/* a comment */}}b", "ab"},
      {"multi-line comment", "a{{/* x\ny */}}b", "ab"},
  };
  runCases(cases, data());
}

// The doubled backslashes leave the escape to the template language: it turns \t into a tab inside
// quotes and keeps it as two characters between backquotes. Character constants are numbers, so
// 'a' prints 97. Both octal spellings of 17 give 1*8 + 7 = 15.
TEST(GoTemplate, Constants) {
  const Case cases[] = {
      {"string", "{{\"a\\tb\\u00e9\"}}", "a\tb\xc3\xa9"},
      {"raw string", "{{`a\\tb`}}", "a\\tb"},
      {"int", "{{42}}", "42"},
      {"negative", "{{-3}}", "-3"},
      {"float", "{{1.5}}", "1.5"},
      {"exponent", "{{1e3}}", "1000"},
      {"hex", "{{0x1F}}", "31"},
      {"octal", "{{0o17}} {{017}}", "15 15"},
      {"underscores", "{{1_000}}", "1000"},
      {"char", "{{'a'}} {{'\\n'}}", "97 10"},
      {"bool", "{{true}}", "true"},
      {"print nil", "{{print nil}}", "<nil>"},
  };
  runCases(cases, data());
}

// A marker is a minus with white space between it and the action's content, and it removes all
// adjoining white space, newlines included. Without that space the minus belongs to the number, so
// {{-3}} prints -3. In the range case the trimmed body is just {{.}}, so three items give abc with
// nothing between them.
TEST(GoTemplate, TrimMarkers) {
  const Case cases[] = {
      {"both sides", "a  {{- .Name -}}  \n b", "aimgferryb"},
      {"doc example", "{{23 -}} < {{- 45}}", "23<45"},
      {"left only", "a \n {{- .Count}} b", "a3 b"},
      {"right only", "a {{.Count -}} \n\t b", "a 3b"},
      {"comment", "x \n{{- /* c */ -}}\n y", "xy"},
      {"control structures", "{{range .List -}}\n  {{.}}\n{{- end}}", "abc"},
      {"minus without space is a number", "{{-3}}", "-3"},
  };
  runCases(cases, data());
}

// := makes a new variable that ends with its block, while = changes the one already in view. So
// the scope case prints the inner 2 and then the untouched outer 1, but the assignment case leaves
// 2 behind. A piped value becomes the last argument, which is why "x" piped into a printf that
// already has "y" gives y-x. Inside range the dot moves to the item, and $ still reaches the whole
// record.
TEST(GoTemplate, VariablesAndPipelines) {
  const Case cases[] = {
      {"declare", "{{$x := .Name}}{{$x}}", "imgferry"},
      {"assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"root", "{{range .List}}{{$.Count}}{{end}}", "333"},
      {"variable field", "{{$in := .Inner}}{{$in.B}}", "7"},
      {"scope", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"assign in inner scope", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"pipe", "{{.Name | len}}", "8"},
      {"pipe final argument", R"({{"x" | printf "%s-%s" "y"}})", "y-x"},
      {"parenthesised", "{{printf \"%d-%s\" (len .List) .Name}}", "3-imgferry"},
      {"parenthesised chain", "{{(.Inner).A}}", "x"},
      {"with declaration", "{{with $x := .Name}}{{$x}}{{.}}{{end}}", "imgferryimgferry"},
      {"declaration prints nothing", "{{$x := 5}}", ""},
  };
  runCases(cases, data());
}

// Zero numbers, empty strings, empty containers, nil and missing values count as false, but a
// struct counts as true. With two range variables the first is the index or key. With one
// variable, or none, the item itself is delivered, and ranging over the integer 3 yields 0, 1 and
// 2.
TEST(GoTemplate, IfWithRange) {
  // The last case assigns with = to variables declared before the loop, so the final pair, index 2
  // and item c, is still there afterwards. In the nested case 1 takes the else branch and prints a
  // dash, while 2 and 3 each print x7 from $.Inner.
  const Case cases[] = {
      {"if", "{{if .True}}yes{{else}}no{{end}}", "yes"},
      {"if false", "{{if .False}}yes{{else}}no{{end}}", "no"},
      {"else if chain", "{{if .False}}a{{else if .Empty}}b{{else if .Count}}c{{else}}d{{end}}", "c"},
      {"else if falls through", "{{if 0}}a{{else if \"\"}}b{{else}}d{{end}}", "d"},
      {"empty things are false",
       "{{if .EmptyList}}1{{end}}{{if .EmptyMap}}2{{end}}{{if .NilPtr}}3{{end}}{{if .Map.nope}}4{{end}}{{if "
       "0.0}}5{{end}}{{if .Inner}}struct{{end}}",
       "struct"},
      {"with", "{{with .Inner}}{{.A}}{{end}}", "x"},
      {"with else", "{{with .Empty}}a{{else}}b{{end}}", "b"},
      {"else with", "{{with .Empty}}a{{else with .Name}}{{.}}{{end}}", "imgferry"},
      {"range list", "{{range .List}}{{.}},{{end}}", "a,b,c,"},
      {"range index value", "{{range $i, $v := .List}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
      {"range value only", "{{range $v := .List}}{{$v}}{{end}}", "abc"},
      {"range map sorted", "{{range $k, $v := .Map}}{{$k}}:{{$v}};{{end}}", "one:1;three:3;two:2;"},
      {"range map values", "{{range .Map}}{{.}}{{end}}", "132"},
      {"range else", "{{range .EmptyList}}x{{else}}empty{{end}}", "empty"},
      {"range nil list", "{{range .NilList}}x{{else}}none{{end}}", "none"},
      {"range missing", "{{range .Map.missing}}x{{else}}missing{{end}}", "missing"},
      {"range int", "{{range 3}}{{.}}{{end}}", "012"},
      {"separator", "{{range $i, $e := .List}}{{if $i}}, {{end}}{{$e}}{{end}}", "a, b, c"},
      {"continue", "{{range .Ints}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"break", "{{range .Ints}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"nested", "{{range .Ints}}{{if gt . 1}}{{with $.Inner}}{{.A}}{{.B}}{{end}}{{else}}-{{end}}{{end}}", "-x7x7"},
      {"nested range vars", "{{range $i, $l := .Nested}}{{range $l}}{{$i}}{{.}} {{end}}{{end}}", "01 02 13 14 "},
      {"range assigns", "{{$i := 9}}{{$v := 0}}{{range $i, $v = .List}}{{end}}{{$i}}{{$v}}", "2c"},
  };
  runCases(cases, data());
  // A break ends just the innermost range. The first list prints 1 and stops at 2. The second
  // stops at once, because eq with several candidates is true if one matches and 3 is among them.
  // The brackets show that the outer loop went on both times.
  auto nestedBreak = run("{{range .Nested}}[{{range .}}{{if eq . 2 3}}{{break}}{{end}}{{.}}{{end}}]{{end}}", data());
  ASSERT_OK(nestedBreak);
  EXPECT_EQ(*nestedBreak, "[1][]");
}

TEST(GoTemplate, Builtins) {
  // Several results depend on type names: a missing key in map[string]int gives 0, and in
  // map[string]string an empty string. print puts a space between two operands when neither is a
  // string, hence a1 2b3. Comparing -1 with Big must take the sign into account, as converting -1
  // to unsigned would make the two equal. Indexing a string yields a byte, so the first one of
  // imgferry is 105.
  const Case cases[] = {
      {"and", "{{and 1 0 \"x\"}} {{and 1 2}}", "0 2"},
      {"or", "{{or 0 \"\" \"z\"}} [{{or 0 \"\"}}]", "z []"},
      {"and short-circuits", "{{and 0 (index .List 10)}}", "0"},
      {"or short-circuits", "{{or 1 .Nope.Nope}}", "1"},
      {"and pipeline", "{{1 | and 2}}", "1"},
      {"not", "{{not .True}} {{not .Empty}}", "false true"},
      {"len", "{{len .Name}} {{len .List}} {{len .Map}} {{len .NilList}}", "8 3 3 0"},
      {"index list", "{{index .List 1}}", "b"},
      {"index map", "{{index .Map \"two\"}}", "2"},
      {"index missing gives the zero value", "{{index .Map \"nope\"}} [{{index .NilMap \"x\"}}]", "0 []"},
      {"index string", "{{index .Name 0}}", "105"},
      {"index nested", "{{index .Nested 1 0}}", "3"},
      {"slice", "{{slice .List 1}} {{slice .List 1 2}} {{slice .List}}", "[b c] [b] [a b c]"},
      {"slice string", "{{slice .Name 0 3}}", "img"},
      {"print", "{{print \"a\" 1 2 \"b\" 3}}", "a1 2b3"},
      {"print numbers", "{{print 1 2 .Float}}", "1 2 1.5"},
      {"print missing", "{{print .Map.nope}}", "<nil>"},
      {"println", "{{println \"a\" 1}}", "a 1\n"},
      {"printf", "{{printf \"%03d|%5.2f|%q|%v|%x\" .Count .Float .Name .List 255}}", "003| 1.50|\"imgferry\"|[a b c]|ff"},
      {"printf list quoted", "{{printf \"%q\" .List}}", "[\"a\" \"b\" \"c\"]"},
      {"printf struct", "{{printf \"%v\" .Inner}}", "{x 7}"},
      {"printf missing verb arg", "{{printf \"%d %d\" 1}}", "1 %!d(MISSING)"},
      // What Go's fmt prints for the same verbs and values.
      {"printf %T", "{{printf \"%T|%T|%T|%T|%T|%T|%T\" . .List .Map .Count .Time .NilPtr nil}}",
       "main.T|[]string|map[string]int|int|time.Time|*main.Inner|<nil>"},
      {"printf %+v record", "{{printf \"%+v|%+v|%+v\" .Inner .Count .Float}}", "{A:x B:7}|3|1.5"},
      {"printf %#v record", "{{printf \"%#v\" .Inner}}", "main.Inner{A:\"x\", B:7}"},
      {"printf %#v map", "{{printf \"%#v\" .Map}}", "map[string]int{\"one\":1, \"three\":3, \"two\":2}"},
      {"printf %#v nil and empty", "{{printf \"%#v|%#v|%#v|%#v|%v\" .NilMap .NilList .NilPtr .EmptyMap .NilPtr}}",
       "map[string]string(nil)|[]string(nil)|(*main.Inner)(nil)|map[string]interface {}{}|<nil>"},
      {"printf %#v numbers", "{{printf \"%#v|%#v|%#v\" .Ints .Big .Float}}", "[]int{1, 2, 3}|0xffffffffffffffff|1.5"},
      {"printf %U", "{{printf \"%U|%#U|%#U|%.6U|%8U|%08U\" 65 0x263a 1 65 65 65}}",
       "U+0041|U+263A '\xe2\x98\xba'|U+0001|U+000041|  U+0041|  U+0041"},
      {"printf %O", "{{printf \"%O|%#O|%O|%o|%#o\" 8 8 -8 8 8}}", "0o10|0o010|-0o10|10|010"},
      {"printf verbs reach elements", "{{printf \"%x|%5v|%d\" .Inner .Ints .List}}",
       "{78 7}|[    1     2     3]|[%!d(string=a) %!d(string=b) %!d(string=c)]"},
      {"printf %v map", "{{printf \"%v|%+v\" .Map .Map}}", "map[one:1 three:3 two:2]|map[one:1 three:3 two:2]"},
      {"eq", "{{eq .Count 3}} {{eq .Name \"x\" \"imgferry\"}} {{eq .Name \"x\"}}", "true true false"},
      {"eq signed unsigned", "{{eq .Big .Count}} {{eq 1 .Map.one}}", "false true"},
      {"eq nil", "{{eq .Map.missing nil}} {{eq .NilPtr nil}}", "true true"},
      {"ne", "{{ne 1 2}} {{ne \"a\" \"a\"}}", "true false"},
      {"lt le gt ge", "{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}}", "true true true false"},
      {"compare uint with negative", "{{lt -1 .Big}} {{gt .Big -1}}", "true true"},
      {"html", "{{html .HTML}}", "&lt;b&gt;&#34;it&#39;s&#34;&lt;/b&gt;"},
      {"html several", "{{html \"<\" 1 2}}", "&lt;1 2"},
      {"js", "{{js \"a'b\\\"<c>=&\\n\\u00e9\"}}", "a\\'b\\\"\\u003Cc\\u003E\\u003D\\u0026\\u000A\xc3\xa9"},
      {"urlquery", "{{urlquery \"a b&c=d/\xc3\xa9~\"}}", "a+b%26c%3Dd%2F%C3%A9~"},
      {"urlquery nil", "{{urlquery .Map.nope}}", "%3Cno+value%3E"},
      {"call", "{{call .Fn 2 3}}", "5"},
  };
  runCases(cases, data());
}

// A called template starts with fresh variables, and its $ is the data it was handed, not the
// caller's record. So $.A finds x when T is given .Inner. Without a pipeline the dot is nil and
// prints as <no value>. A block both defines its template and runs it on the spot.
TEST(GoTemplate, DefineTemplateBlock) {
  const Case cases[] = {
      {"define and template", "{{define \"T\"}}[{{.}}]{{end}}{{template \"T\" .Name}}", "[imgferry]"},
      {"template without data", "{{define \"T\"}}[{{.}}]{{end}}{{template \"T\"}}", "[<no value>]"},
      {"block", "{{block \"B\" .Count}}<{{.}}>{{end}}", "<3>"},
      {"template sees only its dot", "{{define \"T\"}}{{$.A}}{{end}}{{$x := 1}}{{template \"T\" .Inner}}", "x"},
  };
  runCases(cases, data());
}

// JSON null prints as <no value> when it is the result of an action, but as <nil> inside a
// container or as an argument of print. Keys come out sorted although the document has n before
// big. The big number exceeds the signed 64-bit range and must keep every digit.
TEST(GoTemplate, ValuesFromJSON) {
  auto doc = json::Parse(R"({"a":[1,"x",null,true,1.5],"b":{"c":"d"},"n":null,"big":18446744073709551615})");
  ASSERT_OK(doc);
  Value v = Value::FromJSON(*doc);
  const Case cases[] = {
      {"whole", "{{.}}", "map[a:[1 x <nil> true 1.5] b:map[c:d] big:18446744073709551615 n:<nil>]"},
      {"null field", "{{.n}}", "<no value>"},
      {"null as argument", "{{print .n}}", "<nil>"},
      {"null is false", "{{if .n}}t{{else}}f{{end}}", "f"},
      {"nested", "{{.b.c}} {{index .a 1}}", "d x"},
      {"index missing", "{{index . \"zz\"}}", "<no value>"},
      {"range with null", "{{range .a}}{{.}} {{end}}", "1 x <no value> true 1.5 "},
  };
  runCases(cases, v);
  // Columns count bytes from zero: in {{.n.x}} the second dot is at offset 4, so the error names
  // the step that failed and not the start of the action. Unlike a missing key, a null that is
  // present cannot be looked into.
  EXPECT_THAT(run("{{.n.x}}", v), ErrorText("template: t:1:4: executing \"t\" at <.n.x>: nil pointer evaluating "
                                             "interface {}.x"));
}

TEST(GoTemplate, CustomFunctions) {
  FuncMap funcs;
  // No check of args[0] is needed, because the engine has matched it against Param::String before
  // the call. The cast to unsigned char matters, as std::toupper is undefined for negative char
  // values.
  funcs["upper"] = Function{{Param::String}, std::nullopt, [](std::span<const Value> args) -> Result<Value> {
                              std::string s = args[0].AsString();
                              for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                              return Value::String(s);
                            }};
  // A nil list arrives as an empty one, so joining NilList gives an empty string instead of an
  // error. StringListArg can fail, and its error is passed on to the engine.
  funcs["join"] = Function{{Param::List, Param::String}, std::nullopt, [](std::span<const Value> args) -> Result<Value> {
                             ASSIGN_OR_RETURN(auto items, StringListArg(args[0]));
                             std::string out;
                             // The separator goes before every item but the first, so a, b and c
                             // get two separators and none trails.
                             for (size_t i = 0; i < items.size(); ++i) {
                               if (i) out += args[1].AsString();
                               out += items[i];
                             }
                             return Value::String(out);
                           }};
  // It uses a kind other than the InvalidArgument that the ExecErrors table expects, so the test
  // can see whether the function's own kind survives when the engine adds position and name to the
  // message.
  funcs["fail"] = Function{{}, std::nullopt, [](std::span<const Value>) -> Result<Value> {
                             return Error("boom", ErrorKind::NotFound);
                           }};
  // It shares its name with a built-in, and the constant result shows which one ran: the built-in
  // would give 8 for .Name.
  funcs["len"] = Function{{Param::Any}, std::nullopt, [](std::span<const Value>) -> Result<Value> {
                            return Value::String("mine");
                          }};
  // There are no fixed parameters, so zero arguments are accepted. Param::Any lets nil and missing
  // values through, which is why 1, nil and .Map.x count as three.
  funcs["count"] = Function{{}, Param::Any, [](std::span<const Value> args) -> Result<Value> {
                              return Value::Int(static_cast<int64_t>(args.size()));
                            }};
  Value d = data();
  struct FCase {
    const char* text;
    const char* want;
  };
  const FCase ok[] = {
      {"{{upper .Name}}", "IMGFERRY"},
      {"{{.Name | upper}}", "IMGFERRY"},
      {"{{join .List \", \"}}", "a, b, c"},
      {"{{join .NilList \",\"}}", ""},
      {"{{len .Name}}", "mine"},
      {"{{count}} {{count 1 nil .Map.x}}", "0 3"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    auto got = run(c.text, d, funcs);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  auto failed = run("{{fail}}", d, funcs);
  EXPECT_THAT(failed, ErrorText("template: t:1:2: executing \"t\" at <fail>: error calling fail: boom"));
  EXPECT_THAT(failed, ErrorIs(ErrorKind::NotFound));
  // Mismatches are reported at the argument, not at the function: .Count begins at byte 8. The
  // wording depends on what was passed. A field value names its type, a literal such as 3 is
  // quoted as found, and a missing key is an invalid value. A wrong argument count is reported at
  // the function's name.
  EXPECT_THAT(run("{{upper .Count}}", d, funcs),
              ErrorText("template: t:1:8: executing \"t\" at <.Count>: wrong type for value; expected string; got int"));
  EXPECT_THAT(run("{{upper 3}}", d, funcs),
              ErrorText("template: t:1:8: executing \"t\" at <3>: expected string; found 3"));
  EXPECT_THAT(run("{{upper}}", d, funcs),
              ErrorText("template: t:1:2: executing \"t\" at <upper>: wrong number of args for upper: want 1 got 0"));
  EXPECT_THAT(run("{{upper .Map.x}}", d, funcs),
              ErrorText("template: t:1:12: executing \"t\" at <.Map.x>: invalid value; expected string"));
}

// Parse errors carry a line but no column. A stray character is reported as in command when it
// opens the action and as in operand when it follows a term. The else branch of a range lies
// outside the loop, so continue is refused there.
TEST(GoTemplate, ParseErrors) {
  struct ECase {
    const char* text;
    const char* want;
  };
  const ECase cases[] = {
      {"{{.Foo", "template: t:1: unclosed action"},
      {"{{.Foo }", "template: t:1: unexpected \"}\" in operand"},
      {"{{nofunc}}", "template: t:1: function \"nofunc\" not defined"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{if .A}}{{$y := 1}}{{end}}{{$y}}", "template: t:1: undefined variable \"$y\""},
      {"{{if .A}}", "template: t:1: unexpected EOF"},
      {"{{range .A}}x{{else}}y", "template: t:1: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{range}}{{end}}", "template: t:1: missing value for range"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .A}}{{else}}{{continue}}{{end}}", "template: t:1: {{continue}} outside {{range}}"},
      {"{{/* x }}", "template: t:1: unclosed comment"},
      {"{{/* x */ }}", "template: t:1: comment ends before closing delimiter"},
      {"{{.A | 3}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{\"x}}", "template: t:1: unterminated quoted string"},
      {"{{3x}}", "template: t:1: bad number syntax: \"3x\""},
      {"{{(1}}", "template: t:1: unclosed left paren"},
      {"{{1)}}", "template: t:1: unexpected right paren"},
      {"{{.A ~}}", "template: t:1: unexpected \"~\" in operand"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{1.x}}", "template: t:1: bad number syntax: \"1.x\""},
      {"{{\"a\".b}}", "template: t:1: unexpected . after term \"\\\"a\\\"\""},
      {"{{99999999999999999999}}", "template: t:1: integer overflow: \"99999999999999999999\""},
      {"{{range $a, $b, $c := .}}{{end}}", "template: t:1: too many declarations in range"},
      {"{{$a, $b := 1}}", "template: t:1: too many declarations in command"},
      {"{{print if}}", "template: t:1: unexpected <if> in operand"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "template: t:1: template: multiple definition of template \"a\""},
      {"a\n{{.A\n\n", "template: t:4: unclosed action started at t:2"},
      {"a\n\n{{if .A}}\n{{end", "template: t:4: unclosed action"},
      {"{{\"\\q\"}}", "template: t:1: invalid syntax"},
      {"{{'ab'}}", "template: t:1: malformed character constant: 'ab'"},
      {"{{.A\x01}}", "template: t:1: bad character U+0001"},
      {"{{@}}", "template: t:1: unexpected \"@\" in command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Template t("t");
    // Parse is called directly instead of through run(), so nothing is executed and the error can
    // come from no other step. Each message must be matched by the Syntax kind as well.
    auto r = t.Parse(c.text);
    EXPECT_THAT(r, ErrorText(c.want));
    EXPECT_THAT(r, ErrorIs(ErrorKind::Syntax));
  }
}

TEST(GoTemplate, ExecErrors) {
  struct ECase {
    const char* text;
    const char* want;
  };
  const ECase cases[] = {
      {"{{.Foo}}", "template: t:1:2: executing \"t\" at <.Foo>: can't evaluate field Foo in type main.T"},
      {"{{.Name.X}}", "template: t:1:7: executing \"t\" at <.Name.X>: can't evaluate field X in type string"},
      {"a\nb{{.Inner.Nope}}", "template: t:2:9: executing \"t\" at <.Inner.Nope>: can't evaluate field Nope in type main.Inner"},
      {"{{.NilPtr.A}}", "template: t:1:9: executing \"t\" at <.NilPtr.A>: nil pointer evaluating *main.Inner.A"},
      {"{{index .List 5}}", "template: t:1:2: executing \"t\" at <index .List 5>: error calling index: index out of range: 5"},
      {"{{index .Map 1}}", "template: t:1:2: executing \"t\" at <index .Map 1>: error calling index: value has type int; should be string"},
      {"{{index .Count 1}}", "template: t:1:2: executing \"t\" at <index .Count 1>: error calling index: can't index item of type int"},
      {"{{slice .List 2 1}}", "template: t:1:2: executing \"t\" at <slice .List 2 1>: error calling slice: invalid slice index: 2 > 1"},
      {"{{len .Count}}", "template: t:1:2: executing \"t\" at <len .Count>: error calling len: len of type int"},
      {"{{lt 1 \"a\"}}", "template: t:1:2: executing \"t\" at <lt 1 \"a\">: error calling lt: incompatible types for comparison"},
      {"{{eq 1 1.0}}", "template: t:1:2: executing \"t\" at <eq 1 1.0>: error calling eq: incompatible types for comparison"},
      {"{{lt true false}}", "template: t:1:2: executing \"t\" at <lt true false>: error calling lt: invalid type for comparison"},
      {"{{lt .List .List}}", "template: t:1:2: executing \"t\" at <lt .List .List>: error calling lt: invalid type for comparison"},
      {"{{eq .List .List}}", "template: t:1:2: executing \"t\" at <eq .List .List>: error calling eq: non-comparable type [a b c]: []string"},
      {"{{eq .Count}}", "template: t:1:2: executing \"t\" at <eq .Count>: error calling eq: missing argument for comparison"},
      {"{{range .Name}}{{end}}", "template: t:1:8: executing \"t\" at <.Name>: range can't iterate over imgferry"},
      {"{{range $i, $v := 3}}{{end}}", "template: t:1:18: executing \"t\" at <3>: can't use 3 to iterate over more than one variable"},
      {"{{nil}}", "template: t:1:2: executing \"t\" at <nil>: nil is not a command"},
      {"{{len}}", "template: t:1:2: executing \"t\" at <len>: wrong number of args for len: want 1 got 0"},
      {"{{and}}", "template: t:1:2: executing \"t\" at <and>: wrong number of args for and: want at least 1 got 0"},
      {"{{printf 3}}", "template: t:1:9: executing \"t\" at <3>: expected string; found 3"},
      {"{{printf .Count}}", "template: t:1:9: executing \"t\" at <.Count>: wrong type for value; expected string; got int"},
      {"{{.Name 1}}", "template: t:1:2: executing \"t\" at <.Name>: Name has arguments but cannot be invoked as function"},
      {"{{1 | .Name}}", "template: t:1:6: executing \"t\" at <.Name>: Name has arguments but cannot be invoked as function"},
      {"{{\"x\" 1}}", "template: t:1:2: executing \"t\" at <\"x\">: can't give argument to non-function \"x\""},
      {"{{template \"nope\"}}", "template: t:1:11: executing \"t\" at <{{template \"nope\"}}>: template \"nope\" not defined"},
      {"{{call .Name}}", "template: t:1:2: executing \"t\" at <call .Name>: error calling call: non-function .Name of type string"},
      {"{{.Fn}}", "template: t:1:2: executing \"t\" at <{{.Fn}}>: can't print {{.Fn}} of type func(...interface {}) (interface {}, error)"},
  };
  Value d = data();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    auto r = run(cases[i].text, d);
    EXPECT_THAT(r, ErrorText(cases[i].want));
    EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidArgument));
  }
  FuncMap boom;
  // Long expressions are shortened in the message. The full command has 34 characters, and the
  // expected text keeps the first 20 followed by three dots.
  boom["boom"] = Function{{}, Param::Any, [](std::span<const Value>) -> Result<Value> { return Error("bad"); }};
  EXPECT_THAT(run("{{boom .Name .Name .Name .Name .Name}}", d, boom),
              ErrorText("template: t:1:2: executing \"t\" at <boom .Name .Name .Na...>: error calling boom: bad"));
}

// A Template that was never parsed reports an error under its own name. After parsing, x can be
// run by itself, and its output X1 contains nothing of the main text. An unknown name fails and
// mentions the template that was asked.
TEST(GoTemplate, ExecuteBeforeParseAndUnknownTemplate) {
  Template t("t");
  EXPECT_THAT(t.ExecuteToString(Value()), ErrorText("template: t: \"t\" is an incomplete or empty template"));
  ASSERT_OK(t.Parse("{{define \"x\"}}X{{.}}{{end}}main"));
  io::StringWriter w;
  ASSERT_OK(t.ExecuteTemplate(w, "x", Value::Int(1)));
  EXPECT_EQ(w.str(), "X1");
  EXPECT_THAT(t.ExecuteTemplate(w, "y", Value()), ErrorText("template: no template \"y\" associated with template \"t\""));
}

TEST(GoTemplate, HostileTemplatesFailCleanly) {
  // The parser recurses per parenthesis, so 100000 of them must be stopped at kMaxDepth, which is
  // 200, before the stack runs out.
  std::string parens = "{{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}}";
  EXPECT_THAT(run(parens, Value()), ErrorText(HasSubstr("max expression depth exceeded")));
  std::string ifs;
  // None of these is closed, yet the error expected is the one about depth: the limit has to act
  // while the parser descends, before it reaches the end of the text.
  for (int i = 0; i < 5000; ++i) ifs += "{{if 1}}";
  EXPECT_THAT(run(ifs, Value()), ErrorText(HasSubstr("max expression depth exceeded")));
  std::string ok;
  for (int i = 0; i < 100; ++i) ok += "{{if 1}}";
  ok += "x";
  for (int i = 0; i < 100; ++i) ok += "{{end}}";
  auto fine = run(ok, Value());
  ASSERT_OK(fine);
  EXPECT_EQ(*fine, "x");
  // The text nests just one level, so the parser accepts it. The endless recursion appears at run
  // time and is ended by a separate limit on template calls.
  EXPECT_THAT(run("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", Value()),
              ErrorText(HasSubstr("exceeded maximum template depth (100)")));
  // Nesting up to the parser's limit runs; recursion through deeply nested
  // templates stops with an error instead of exhausting the stack.
  std::string deepParens = "{{" + std::string(190, '(') + "1" + std::string(190, ')') + "}}";
  auto parensOK = run(deepParens, Value());
  ASSERT_OK(parensOK);
  EXPECT_EQ(*parensOK, "1");
  std::string deepIfs, ends;
  // 190 stays below the parser's limit of 200, so this text has to parse and run. The same nesting
  // is reused below inside a template that calls itself. There each call adds 190 levels, so the
  // nesting limit of 400 is passed after a few calls, long before the limit of 100 template calls.
  for (int i = 0; i < 190; ++i) {
    deepIfs += "{{if 1}}";
    ends += "{{end}}";
  }
  auto ifsOK = run(deepIfs + "y" + ends, Value());
  ASSERT_OK(ifsOK);
  EXPECT_EQ(*ifsOK, "y");
  EXPECT_THAT(run("{{define \"r\"}}" + deepIfs + "{{template \"r\" .}}" + ends + "{{end}}{{template \"r\" .}}",
                  Value()),
              ErrorText(HasSubstr("exceeded maximum nesting depth (400)")));
  // Unterminated everything, odd bytes.
  for (const char* bad : {"{{", "{{-", "{{- ", "{{/*", "{{\"", "{{`", "{{'", "{{$", "{{.", "{{\xff}}", "}}{{end"}) {
    SCOPED_TRACE(bad);
    // Just the kind is checked, since these inputs fail in different ways. What matters is that
    // input cut off at any of these points ends in a Syntax error.
    EXPECT_THAT(run(bad, Value()), ErrorIs(ErrorKind::Syntax));
  }
}

// Records how output arrives: in bounded pieces while the template runs.
class ChunkWriter final : public io::Writer {
 public:
  // The bytes are counted and dropped, so tests producing megabytes do not hold the output in
  // memory.
  Result<> Write(std::span<const std::byte> data) override {
    total += data.size();
    largest = std::max(largest, data.size());
    ++writes;
    return Ok();
  }
  // total is the sum of all bytes, largest the size of the biggest single Write and writes the
  // number of calls. Tests need the last two to tell streamed output from one big buffer handed
  // over at the end.
  size_t total = 0, largest = 0, writes = 0;
};

// Fails from the first call on, to show that a writer's error comes back without the template's
// position added to it.
class FailingWriter final : public io::Writer {
 public:
  Result<> Write(std::span<const std::byte>) override { return Error("disk full", ErrorKind::IO); }
};

TEST(GoTemplate, RangeOverHugeListStreams) {
  List items(200000, Value::String("0123456789"));
  Value big = Value::MakeList(std::move(items));
  Template t("t");
  ASSERT_OK(t.Parse("{{range .}}{{.}}\n{{end}}"));
  ChunkWriter w;
  ASSERT_OK(t.Execute(w, big));
  // Each item gives ten digits and a newline, so 200000 items make 2200000 bytes. Pieces below 64
  // KiB mean at least 34 writes, well above the ten asked for here.
  EXPECT_EQ(w.total, 200000u * 11);
  EXPECT_GT(w.writes, 10u);
  EXPECT_LT(w.largest, 64u * 1024);

  FailingWriter f;
  // The same parsed Template is executed a second time, which is allowed because execution does
  // not change it. The expected text has no template: prefix.
  EXPECT_THAT(t.Execute(f, big), ErrorText("disk full"));
}

TEST(GoTemplate, OutputAndValuesAreBounded) {
  // A short template must not be able to ask for gigabytes: each value a
  // function makes, and the whole output, stay within kMaxOutputSize.
  const std::string big = "{{$x := printf \"%1000000s\" \"\"}}{{$x = printf \"%s%s%s%s%s%s%s%s%s%s\" "
                          "$x $x $x $x $x $x $x $x $x $x}}";
  // The number is kMaxOutputSize written out, 64 * 1048576, and has to change along with it. After
  // the setup text $x holds 10 copies of 1000000 spaces, 10000000 bytes. Seven copies of that
  // exceed the limit and six do not.
  const std::string tooLarge = "result exceeds the limit of 67108864 bytes";
  // Hides the Case of the surrounding namespace. It holds std::string because the texts are joined
  // at run time, and pointers into those temporaries would dangle.
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the end of the error text
  };
  // The doubling case starts at 1000000 bytes. Six doublings give 64000000, which fits, and the
  // seventh gives 128000000, so it fails long before 40 rounds. In the last case every value is
  // small, but 700 pieces of 100000 bytes make 70000000, so the running total of the output has to
  // be what stops it.
  const Case cases[] = {
      {"printf", big + "{{$x = printf \"%s%s%s%s%s%s%s\" $x $x $x $x $x $x $x}}", "error calling printf: " + tooLarge},
      {"print", big + "{{print $x $x $x $x $x $x $x}}", "error calling print: " + tooLarge},
      {"println", big + "{{println $x $x $x $x $x $x $x}}", "error calling println: " + tooLarge},
      {"html", big + "{{html $x $x $x $x $x $x $x}}", "error calling html: " + tooLarge},
      // Escapes make the text grow: 23 MiB of "<" become more than 64 MiB.
      {"html escapes grow", "{{html .}}", "error calling html: " + tooLarge},
      {"js escapes grow", "{{js .}}", "error calling js: " + tooLarge},
      {"urlquery escapes grow", "{{urlquery .}}", "error calling urlquery: " + tooLarge},
      {"doubling in a loop", "{{$x := printf \"%1000000s\" \"\"}}{{range 40}}{{$x = printf \"%s%s\" $x $x}}{{end}}",
       "error calling printf: " + tooLarge},
      {"output", big + "{{range 7}}{{$x}}{{end}}", "output exceeds the limit of 67108864 bytes"},
      {"output in many pieces", "{{range 700}}{{printf \"%100000s\" \"\"}}{{end}}", "output exceeds the limit of 67108864 bytes"},
  };
  const Value angles = Value::String(std::string(23 << 20, '<'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Template t("t");
    ASSERT_OK(t.Parse(c.text));
    ChunkWriter w;
    auto r = t.Execute(w, angles);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrorKind::TooLarge));
    // Compares the end of the text because the position and the quoted expression in front of it
    // differ from case to case.
    EXPECT_THAT(r.error().Text(), ::testing::EndsWith(c.want));
    // Output written before the failure is not taken back, but even then the writer must not have
    // received more than the limit.
    EXPECT_LE(w.total, kMaxOutputSize);
  }
  // Up to the limit all is well.
  auto fits = run(big + "{{$y := printf \"%s%s%s%s%s%s\" $x $x $x $x $x $x}}{{len $y}}", Value());
  // Six copies of 10000000 bytes make 60000000, under the limit. The template prints the length
  // and not the value, so the limit on output plays no part.
  ASSERT_OK(fits);
  EXPECT_EQ(*fits, "60000000");

  // A function registered with the template is held to the same bound.
  FuncMap funcs;
  // One byte over, and the function does not call CheckValueSize itself, so the refusal has to
  // come from the engine's check after the call.
  funcs["huge"] = Function{{}, std::nullopt, [](std::span<const Value>) -> Result<Value> {
                             return Value::String(std::string(kMaxOutputSize + 1, 'x'));
                           }};
  // The strings are empty, so the cost per item alone must exceed the bound: 67108864 / 256 is
  // 262144 items, and one more is too many.
  funcs["many"] = Function{{}, std::nullopt, [](std::span<const Value>) -> Result<Value> {
                             return Value::MakeList(List(kMaxOutputSize / kListItemCost + 1, Value::String("")));
                           }};
  EXPECT_THAT(run("{{huge}}", Value(), funcs), ErrorText(HasSubstr("error calling huge: " + tooLarge)));
  EXPECT_THAT(run("{{many}}", Value(), funcs), ErrorText(HasSubstr("error calling many: " + tooLarge)));
  // The limit is inclusive, and text and items share it. 67108864 - 256 bytes plus one item at 256
  // is exactly the limit and passes; one byte more fails.
  EXPECT_OK(CheckValueSize(kMaxOutputSize));
  EXPECT_OK(CheckValueSize(kMaxOutputSize - kListItemCost, 1));
  EXPECT_THAT(CheckValueSize(kMaxOutputSize - kListItemCost + 1, 1), ErrorIs(ErrorKind::TooLarge));
  // The cost of this many items cannot be represented in a size_t, and the check still has to
  // refuse it.
  EXPECT_THAT(CheckValueSize(0, SIZE_MAX), ErrorIs(ErrorKind::TooLarge));
}

TEST(GoTemplateValue, ToJSON) {
  // Struct fields keep the order given here, while map keys are sorted: Labels is built with z
  // first and comes out with a first. A typed nil becomes null, and a value with custom text
  // becomes that text as a string.
  Value rec = Value::MakeStruct("main.R", {{"Name", Value::String("a<b")},
                                           {"Tags", strings({"x"})},
                                           {"Labels", Value::MakeMap({{"z", Value::Int(1)}, {"a", Value::Nil()}})},
                                           {"Size", Value::Uint(7)},
                                           {"Created", Value::Nil("*time.Time")},
                                           {"When", Value::MakeStruct("time.Time", {}).WithText("2023-01-02")}});
  EXPECT_EQ(json::Marshal(rec.ToJSON()),
            "{\"Name\":\"a\\u003cb\",\"Tags\":[\"x\"],\"Labels\":{\"a\":null,\"z\":1},\"Size\":7,"
            "\"Created\":null,\"When\":\"2023-01-02\"}");
  // WithJSON replaces the whole JSON form, so the other fields vanish from it, yet Lookup on the
  // same value still finds Size.
  Value custom = rec.WithJSON(nlohmann::ordered_json{{"name", "a"}});
  EXPECT_EQ(json::Marshal(custom.ToJSON()), R"({"name":"a"})");
  // The JSON form does not change how the value prints or what it holds.
  EXPECT_EQ(custom.Lookup("Size")->AsUint(), 7u);
  // A default-constructed Value counts as nil and gives JSON null.
  EXPECT_EQ(Value().ToJSON(), nullptr);
}

TEST(GoTemplate, EscapeFunctions) {
  // The explicit length 4 keeps the zero byte, at which a plain C string would end. It becomes
  // U+FFFD, the three bytes ef bf bd. The expected literal is split because b is a hex digit and
  // would otherwise be read as part of \xbd.
  EXPECT_EQ(HTMLEscapeString(std::string("a\0b&", 4)), "a\xef\xbf\xbd" "b&amp;");
  // The three bytes e2 80 a8 are U+2028, a line separator, and come out as an escape, while the
  // byte 7f passes unchanged.
  EXPECT_EQ(JSEscapeString("\x7f\xe2\x80\xa8"), "\x7f\\u2028");
  // A space becomes a plus sign, so a real plus has to become %2B or the two could not be told
  // apart when decoded.
  EXPECT_EQ(QueryEscape("a+b c"), "a%2Bb+c");
}

}  // namespace
}  // namespace imgferry::internal::gotemplate
