// A stand-in for the helper programs the system runs (the SSO agent), built
// for both platforms. What it does comes from its own file name, so a test
// copies it under the name of the behaviour it needs (see fake_program.h):
//   echo-args  writes each argument after the program name, NUL-terminated
//   record-args  writes the same into the file "args" beside itself (whole:
//              written aside first, then renamed), for a program whose
//              standard output nobody reads
//   token      wants exactly "-config <file>", an empty standard input, says
//              "warning" on standard error and prints "  token-for-<file>\n"
//   print-config  prints the file named by "-config <file>"
//   tok        prints "tok\n"
//   touch      creates "ran" beside itself, then prints "tok\n"
//   exit3      ends with exit status 3
//   hang       prints "partial", then appends a byte to "alive" beside
//              itself every 20 ms for five minutes
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

bool inputIsEmpty() { return std::fgetc(stdin) == EOF; }

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self(argv[0]);
  const std::string mode = self.stem().string();
  const std::filesystem::path dir = self.parent_path();
  if (mode == "echo-args") {
    for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::char_traits<char>::length(argv[i]) + 1, stdout);
    return 0;
  }
  if (mode == "record-args") {
    {
      std::ofstream out(dir / "args.part", std::ios::binary | std::ios::trunc);
      for (int i = 1; i < argc; ++i) out.write(argv[i], std::char_traits<char>::length(argv[i]) + 1);
      if (!out) return 7;
    }
    std::error_code ec;
    std::filesystem::rename(dir / "args.part", dir / "args", ec);
    return ec ? 7 : 0;
  }
  if (mode == "token") {
    if (argc != 3 || std::string(argv[1]) != "-config") return 9;
    if (!inputIsEmpty()) return 8;
    std::fputs("warning\n", stderr);
    std::ifstream in(argv[2], std::ios::binary);
    const std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("  token-for-%s\n", name.c_str());
    return 0;
  }
  if (mode == "print-config") {
    if (argc != 3 || std::string(argv[1]) != "-config") return 9;
    std::ifstream in(argv[2], std::ios::binary);
    std::fputs(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).c_str(), stdout);
    return 0;
  }
  if (mode == "tok" || mode == "touch") {
    if (mode == "touch") std::ofstream(dir / "ran") << "x";
    std::puts("tok");
    return 0;
  }
  if (mode == "exit3") return 3;
  if (mode == "hang") {
    std::fputs("partial", stdout);
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < end) {
      std::ofstream(dir / "alive", std::ios::app) << "x";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  std::fprintf(stderr, "unknown behaviour %s\n", mode.c_str());
  return 2;
}
