// The command-line layer shared by every program: single-dash options bound
// to variables, in the classic "flag" style.
//
//   kovra::cmdline::FlagSet flags("kovra-nc");
//   std::string proxy;
//   bool version = false;
//   flags.String(&proxy, "x", "", "Kovra agent proxy UNIX-domain socket address.");
//   flags.Bool(&version, "v", false, "Output version information and exit");
//   ParseOutcome outcome = flags.Parse(argc, argv);
//
// Syntax: "-name value" or "-name=value" for text and integer options,
// "-name", "-name=true" or "-name=false" for flags. Parsing stops at the first
// argument that is not an option ("-" alone counts as an argument) and after
// "--", which is consumed. "-h" and "-help", when not declared, ask for help.
// The layer never exits: the program looks at the outcome and decides (by
// convention status 2 after an error, 0 after help; see ReportParseOutcome).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::cmdline {

enum class ParseStatus {
  kOk,     // every option read; Args() holds the rest
  kHelp,   // -h or -help was given and is not a declared option
  kError,  // undefined option, missing or bad value; see ParseOutcome::error
};

struct ParseOutcome {
  ParseStatus status = ParseStatus::kOk;
  // For kError, the complaint, e.g. "flag provided but not defined: -q".
  std::string error;

  bool ok() const { return status == ParseStatus::kOk; }
};

class FlagSet {
 public:
  // `name` is the program name shown in the default usage header.
  explicit FlagSet(std::string name);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declare options. Each target is set to its default at once and must
  // outlive the FlagSet. Declaring a name twice replaces the earlier one. An
  // option with an empty help text is accepted but not listed by Defaults
  // (an extension documented elsewhere, keeping the usage text as it is).
  void String(std::string* target, std::string name, std::string default_value,
              std::string help);
  void Bool(bool* target, std::string name, bool default_value, std::string help);
  // Integers read in the platform's notation: decimal, 0x/0o/0b prefixes or
  // a leading 0 for octal, an optional sign, '_' between digits.
  void Int(int64_t* target, std::string name, int64_t default_value, std::string help);

  // When set, "--name" is read like "-name". Off by default: the programs use
  // the single-dash form and "--name" is refused as bad syntax.
  void AllowDoubleDash(bool allow) { allow_double_dash_ = allow; }

  // Parses the options (without the program name). May be called once.
  ParseOutcome Parse(std::span<const std::string> args);
  // Convenience for main(): skips argv[0].
  ParseOutcome Parse(int argc, const char* const* argv);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the named option appeared on the command line.
  bool IsSet(std::string_view name) const;

  // "Usage of <name>:\n" (or "Usage:\n" without a name), then Defaults().
  std::string Usage() const;
  // One entry per option, sorted by name:
  //   "  -name type\n    \thelp (default \"x\")\n"
  // where a one-letter flag keeps its help on the same line: "  -c\thelp\n".
  // The default is shown only when it is not the type's zero value.
  std::string Defaults() const;

  const std::string& name() const { return name_; }

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    std::string help;
    Kind kind;
    std::string default_text;
    void* target;
    bool set = false;
  };

  Flag* find(std::string_view name);
  void add(Flag flag);
  // Reads one option from args_[pos_...]; nullopt = stop parsing.
  std::optional<ParseOutcome> parseOne();

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
  bool allow_double_dash_ = false;
};

// Reports an outcome the conventional way: for an error, the complaint and a
// line feed, then `usage`, on `err`; for help, `usage` on `err`. Returns the
// exit status the program should end with (2 after an error, 0 after help),
// or nullopt when the program should go on.
std::optional<int> ReportParseOutcome(const ParseOutcome& outcome, std::string_view usage,
                                      std::FILE* err = stderr);

// Reads an integer in the notation of Int options (decimal, 0x/0o/0b
// prefixes or a leading 0 for octal, an optional sign, '_' between digits)
// into 64 bits. False when the text does not read or does not fit.
bool ParseInt(std::string_view text, int64_t* out);

// The base name of a program path as invoked: the part after the last "/".
std::string ProgramName(std::string_view argv0);

// The text in Go-style double quotes, as shown for text defaults.
std::string QuoteText(std::string_view text);

}  // namespace kovra::cmdline
