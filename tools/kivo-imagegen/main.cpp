// kivo-imagegen: turns a JSON description of a unit into a unit image file.
#include <kivo/imagegen/ImageWriter.h>
#include <kivo/imagegen/Json.h>
#include <kivo/imagegen/UnitDescription.h>

#include <kivo/tool/Cli.h>

#include <CLI/CLI.hpp>

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes a unit image from a JSON unit description (see --help-format)."};
  std::string input;
  std::string output;
  bool showFormat = false;
  app.add_option("description", input, "JSON unit description ('-' for standard input)");
  app.add_option("-o,--output", output, "image file to write (default: standard output)");
  app.add_flag("--help-format", showFormat, "print the description format and exit");
  kivo::tool::addVersion(app, "kivo-imagegen");
  if (const int code = kivo::tool::parse(app, "kivo-imagegen", argc, argv, 1); code >= 0) return code;

  if (showFormat) {
    std::cout << kivo::imagegen::unitDescriptionHelp();
    return 0;
  }
  if (input.empty()) {
    std::cerr << "kivo-imagegen: no description given (see --help)\n";
    return 1;
  }
  try {
    const std::string json =
        input == "-" ? std::string(std::istreambuf_iterator<char>(std::cin), {}) : readAll(input);
    const std::string image = kivo::imagegen::writeImage(kivo::imagegen::parseUnitDescription(json));
    if (output.empty()) {
      std::cout.write(image.data(), static_cast<std::streamsize>(image.size()));
      std::cout.flush();
      if (!std::cout) throw std::runtime_error("cannot write standard output");
    } else {
      std::ofstream out(output, std::ios::binary | std::ios::trunc);
      out.write(image.data(), static_cast<std::streamsize>(image.size()));
      out.close();
      if (!out) throw std::runtime_error("cannot write " + output);
    }
  } catch (const kivo::imagegen::JsonError& e) {
    std::cerr << (input == "-" ? "<stdin>" : input) << ':' << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kivo-imagegen: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
