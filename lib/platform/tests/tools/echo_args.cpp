// Test child: writes its arguments to stdout, each followed by a NUL byte.
// Modes: "--stdin" copies standard input to stdout; "--sleep-ms N" sleeps;
// "--exit N" exits with N; "--stderr TEXT" writes TEXT to stderr;
// "--env NAME" writes each environment entry "NAME=..." it was given.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--stdin") == 0) {
    std::cout << std::cin.rdbuf();
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--sleep-ms") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--exit") == 0) return std::atoi(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--stderr") == 0) {
    std::fputs(argv[2], stderr);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--env") == 0) {
    const std::string prefix = std::string(argv[2]) + "=";
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).starts_with(prefix)) {
        std::fputs(*e, stdout);
        std::fputc('\0', stdout);
      }
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::fwrite(argv[i], 1, std::strlen(argv[i]), stdout);
    std::fputc('\0', stdout);
  }
  return 0;
}
