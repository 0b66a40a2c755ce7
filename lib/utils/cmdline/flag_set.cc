/*
 * Turns command-line arguments into values written straight into the caller's variables, and
 * builds the usage and error texts that go with them. Declaring an option stores its default in
 * the target and records a Flag. Parse then copies the arguments into args_ and calls parseOne
 * until that asks to stop; what is read comes off the front, so args_ ends as the leftover
 * arguments. Options must be declared before Parse, and Args and IsSet mean something only after
 * it. Nothing here exits: ReportParseOutcome just hands back the exit status to use.
 */
#include "utils/cmdline/flag_set.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kovra::cmdline {
namespace {

// Accepts exact spellings only, so "tRUE" or "yes" gives nullopt, which parseOne reports as an
// invalid boolean value.
std::optional<bool> parseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Integer text in the platform notation. Returns the error word on failure.
std::optional<std::string> parseIntText(std::string_view s, int64_t* out) {
  static const std::string kSyntax = "parse error";
  static const std::string kRange = "value out of range";
  if (s.empty()) return kSyntax;
  bool negative = false;
  // The sign comes off before the base prefix is looked for, so "-010" is octal 10 negated, -8.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return kSyntax;
  }
  unsigned base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X1F" reads like "0x1F". Digits already have
    // that bit and fall through to the plain octal case.
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x') { base = 16; s.remove_prefix(2); prefixed = true; }
    else if (c == 'o') { base = 8; s.remove_prefix(2); prefixed = true; }
    else if (c == 'b') { base = 2; s.remove_prefix(2); prefixed = true; }
    else { base = 8; s.remove_prefix(1); prefixed = true; }
  }
  // '_' may only stand between digits (or right after a base prefix).
  char last = prefixed ? '0' : ' ';
  bool any_digit = false;
  uint64_t value = 0;
  // The magnitude is gathered unsigned because a negative number may reach 2^63, one more than a
  // positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  for (char ch : s) {
    if (ch == '_') {
      if (last == '_' || last == ' ') return kSyntax;
      last = '_';
      continue;
    }
    unsigned d;
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'z') d = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'Z') d = static_cast<unsigned>(ch - 'A' + 10);
    else return kSyntax;
    // A digit too large for the base is a syntax error, not a range error: "08" fails here because
    // the leading 0 chose base 8.
    if (d >= base) return kSyntax;
    // Tests before multiplying, so value never wraps. For base 10 and limit 9223372036854775807,
    // value 922337203685477580 may take a final 7 but not an 8. The scan goes on after an
    // overflow, so a bad character later in the text still yields the syntax error.
    if (value > (limit - d) / base) overflow = true;
    if (!overflow) value = value * base + d;
    any_digit = true;
    last = ch;
  }
  if (last == '_') return kSyntax;
  if (!any_digit && !(prefixed && base == 8)) return kSyntax;  // "0" alone is fine
  if (overflow) return kRange;
  // 2^63 does not fit in int64_t, so the minimum is returned directly instead of by negating.
  if (negative) {
    *out = value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(value);
  } else {
    *out = static_cast<int64_t>(value);
  }
  return std::nullopt;
}

}  // namespace

bool ParseInt(std::string_view text, int64_t* out) {
  int64_t value = 0;
  // A filled optional means failure here, the reverse of this function's own result. On failure
  // *out keeps its old value.
  if (parseIntText(text, &value)) return false;
  *out = value;
  return true;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  // Reading the bytes as unsigned matters: with a signed char, bytes from 0x80 up would be
  // negative, pass the c < 0x20 test and be escaped. As it is, UTF-8 text goes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A path without "/" is returned whole; one that ends in "/" gives an empty name.
std::string ProgramName(std::string_view argv0) {
  size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// The pointer refers to an element of flags_, so a later add that grows the vector can invalidate
// it. The callers use it at once and do not keep it.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Keeps names unique, which find and the sort in Defaults rely on. A replaced option also loses
// its set mark, and its earlier target is no longer written by Parse.
void FlagSet::add(Flag flag) {
  if (Flag* existing = find(flag.name)) {
    *existing = std::move(flag);
    return;
  }
  flags_.push_back(std::move(flag));
}

// The default is copied to the target first and only then moved into the Flag; the other way round
// the target would receive a moved-from string.
void FlagSet::String(std::string* target, std::string name, std::string default_value,
                     std::string help) {
  *target = default_value;
  add(Flag{std::move(name), std::move(help), Kind::kString, std::move(default_value), target});
}

void FlagSet::Bool(bool* target, std::string name, bool default_value, std::string help) {
  *target = default_value;
  // The kind recorded here is what tells parseOne which type to cast the untyped target to, so the
  // two must match. The default text must stay "true" or "false", since Defaults compares it with
  // "false".
  add(Flag{std::move(name), std::move(help), Kind::kBool, default_value ? "true" : "false",
           target});
}

void FlagSet::Int(int64_t* target, std::string name, int64_t default_value, std::string help) {
  *target = default_value;
  add(Flag{std::move(name), std::move(help), Kind::kInt, std::to_string(default_value), target});
}

// An undeclared name gives false, as does an option whose value failed to read.
bool FlagSet::IsSet(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.set;
  }
  return false;
}

ParseOutcome FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

// Options are applied as they are read, so when a later one fails the earlier targets keep their
// new values and args_ holds what had not been consumed.
ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  args_.assign(args.begin(), args.end());
  for (;;) {
    std::optional<ParseOutcome> step = parseOne();
    if (!step) return ParseOutcome{};
    if (!step->ok()) return *step;
  }
}

// Reads at most one option. Nullopt means stop with success, an ok outcome means one option was
// stored and the loop goes on, and a help or error outcome ends parsing.
std::optional<ParseOutcome> FlagSet::parseOne() {
  if (args_.empty()) return std::nullopt;
  // A copy, not a reference, because the front element is erased below while s is still needed for
  // messages.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return std::nullopt;
  size_t minuses = 1;
  if (s[1] == '-') {
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return std::nullopt;
    }
    // Without this setting just one dash is removed, so "--kovra" leaves the name "-kovra" and is
    // refused below. With it, "---x" is still refused.
    if (allow_double_dash_) minuses = 2;
  }
  std::string name = s.substr(minuses);
  auto fail = [](std::string text) {
    return ParseOutcome{ParseStatus::kError, std::move(text)};
  };
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + s);
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  Flag* flag = find(name);
  if (flag == nullptr) {
    // Reached only when the lookup failed, so a program that declares its own "h" or "help" gets
    // an ordinary option.
    if (name == "help" || name == "h") return ParseOutcome{ParseStatus::kHelp, ""};
    return fail("flag provided but not defined: -" + name);
  }
  // A flag with no "=" means true and leaves the next argument alone: in "-c false", "false"
  // becomes the first leftover argument.
  if (flag->kind == Kind::kBool) {
    std::optional<bool> b = has_value ? parseBoolText(value) : std::optional<bool>(true);
    if (!b) {
      return fail(fmt::format("invalid boolean value {} for -{}: parse error", QuoteText(value),
                              name));
    }
    *static_cast<bool*>(flag->target) = *b;
    flag->set = true;
    return ParseOutcome{};
  }
  // The next argument is taken whatever it looks like, so "-a -d" stores "-d" in a. With "-a=" a
  // value is already present, though empty, and nothing more is consumed.
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) return fail("flag needs an argument: -" + name);
  if (flag->kind == Kind::kInt) {
    // Parsed into a local so that a bad number leaves the target as it was.
    int64_t n = 0;
    if (std::optional<std::string> err = parseIntText(value, &n)) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", QuoteText(value), name, *err));
    }
    *static_cast<int64_t*>(flag->target) = n;
  } else {
    *static_cast<std::string*>(flag->target) = value;
  }
  flag->set = true;
  return ParseOutcome{};
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  return out + Defaults();
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) {
    // The pointers refer to elements of flags_, which cannot change during this const call.
    if (!f.help.empty()) sorted.push_back(&f);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A back-quoted word in the help text names the value; the quotes go.
    std::string help = f->help;
    std::string value_name;
    size_t open = help.find('`');
    // With no back quote, or just one, close ends as npos, and the value name comes from the
    // option's kind while the help stays as written.
    size_t close = open == std::string::npos ? open : help.find('`', open + 1);
    if (close != std::string::npos) {
      value_name = help.substr(open + 1, close - open - 1);
      help = help.substr(0, open) + value_name + help.substr(close + 1);
    } else if (f->kind == Kind::kString) {
      value_name = "string";
    } else if (f->kind == Kind::kInt) {
      value_name = "int";
    }
    if (!value_name.empty()) line += " " + value_name;
    // "  -c" is exactly four characters, so a one-letter flag without a value name keeps its help
    // on the line. "  -a string" is longer and wraps.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      // Line feeds inside the help get the same indent, so the text stays aligned under its
      // option.
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Zero values are recognised by their stored text: empty, "false" or "0".
    bool zero = (f->kind == Kind::kString && f->default_text.empty()) ||
                (f->kind == Kind::kBool && f->default_text == "false") ||
                (f->kind == Kind::kInt && f->default_text == "0");
    if (!zero) {
      line += f->kind == Kind::kString ? fmt::format(" (default {})", QuoteText(f->default_text))
                                       : fmt::format(" (default {})", f->default_text);
    }
    out += line + "\n";
  }
  return out;
}

std::optional<int> ReportParseOutcome(const ParseOutcome& outcome, std::string_view usage,
                                      std::FILE* err) {
  switch (outcome.status) {
    case ParseStatus::kOk:
      return std::nullopt;
    case ParseStatus::kHelp:
      std::fwrite(usage.data(), 1, usage.size(), err);
      std::fflush(err);
      return 0;
    case ParseStatus::kError: {
      // The complaint and the usage are joined so that they go out in one write.
      std::string text = outcome.error + "\n";
      text.append(usage);
      std::fwrite(text.data(), 1, text.size(), err);
      std::fflush(err);
      return 2;
    }
  }
  // Reached only if status holds a value outside the enum, which then counts as an error.
  return 2;
}

}  // namespace kovra::cmdline
