// kivo-ecs-sim: plays the bus master of a simulated slave card channel.
// Bits count from bit 0 of byte 0, least significant first.
#include <kivo/ethercat/slave/SimulatedCard.h>

#include <kivo/tool/Cli.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivo::ethercat::slave::SimulatedCard;

std::string device(std::uint32_t card) { return "CIFx" + std::to_string(card); }

void printImage(const char* title, const std::vector<unsigned char>& bytes) {
  std::cout << title << ' ' << bytes.size() << " bytes:";
  char hex[4];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, " %02x", b);
    std::cout << hex;
  }
  std::cout << '\n' << title << " bits from 0:";
  for (unsigned char b : bytes) {
    std::cout << ' ';
    for (int bit = 0; bit < 8; ++bit) std::cout << ((b >> bit) & 1);
  }
  std::cout << '\n';
}

std::uint64_t parseValue(const std::string& text, unsigned bits) {
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    if (text.empty() || text[0] == '-') throw std::invalid_argument(text);
    value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    throw std::runtime_error("not an unsigned number: " + text);
  }
  if (used != text.size()) throw std::runtime_error("not an unsigned number: " + text);
  if (bits < 64 && (value >> bits) != 0)
    throw std::runtime_error(text + " does not fit in " + std::to_string(bits) + " bits");
  return value;
}

std::vector<unsigned char> littleEndian(std::uint64_t value) {
  std::vector<unsigned char> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Creates simulated slave card channels, writes their input bits and shows their output bits."};
  app.require_subcommand(1);
  std::uint32_t card = 0;
  int channel = 0;
  auto addCard = [&](CLI::App* command) {
    command->add_option("--card", card, "card number (the device is CIFx<card>)")->required();
    command->add_option("--channel", channel, "channel on the card")->capture_default_str()->check(
        kivo::tool::nonNegativeNumber());
  };

  std::uint32_t inSize = 0, outSize = 0;
  auto* create = app.add_subcommand("create", "create a card channel with all bits 0");
  addCard(create);
  create->add_option("--in", inSize, "bytes of input process data")->required();
  create->add_option("--out", outSize, "bytes of output process data")->required();

  auto* remove = app.add_subcommand("remove", "remove a card channel");
  addCard(remove);

  std::uint32_t bit = 0;
  unsigned bits = 1;
  std::string value;
  auto* write = app.add_subcommand("write", "write a value into input bits");
  addCard(write);
  write->add_option("--bit", bit, "first bit")->required();
  write->add_option("--bits", bits, "number of bits, 1 to 64")->capture_default_str()->check(CLI::Range(1, 64));
  write->add_option("value", value, "unsigned number, decimal or 0x hexadecimal")->required();

  auto* read = app.add_subcommand("read", "print output bits as an unsigned number");
  addCard(read);
  read->add_option("--bit", bit, "first bit")->required();
  read->add_option("--bits", bits, "number of bits, 1 to 64")->capture_default_str()->check(CLI::Range(1, 64));

  auto* show = app.add_subcommand("show", "show the drivers' state and both images");
  addCard(show);

  kivo::tool::addVersion(app, "kivo-ecs-sim");
  if (const int code = kivo::tool::parse(app, "kivo-ecs-sim", argc, argv, 1); code >= 0) return code;

  try {
    if (*create) {
      SimulatedCard::create(device(card), channel, inSize, outSize);
      std::cout << "created " << device(card) << " channel " << channel << '\n';
    } else if (*remove) {
      if (!SimulatedCard::remove(device(card), channel))
        throw std::runtime_error(device(card) + " channel " + std::to_string(channel) + ": no such card channel");
    } else if (*write) {
      const std::uint64_t v = parseValue(value, bits);
      SimulatedCard::attach(device(card), channel).writeInputs(littleEndian(v).data(), static_cast<std::uint16_t>(bits), bit);
    } else if (*read) {
      std::vector<unsigned char> bytes(8, 0);
      SimulatedCard::attach(device(card), channel).readOutputs(bytes.data(), static_cast<std::uint16_t>(bits), bit);
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
      std::cout << v << '\n';
    } else if (*show) {
      const SimulatedCard sim = SimulatedCard::attach(device(card), channel);
      const SimulatedCard::Status status = sim.status();
      std::cout << device(card) << " channel " << channel << ": " << status.openDrivers << " driver(s) open, "
                << (status.running ? "running" : "not running") << '\n'
                << "config: vendor " << status.config.vendor << " product " << status.config.product << " revision "
                << status.config.revision << " serial " << status.config.serial << " inSize " << status.config.inSize
                << " outSize " << status.config.outSize << '\n';
      printImage("inputs", sim.inputs());
      printImage("outputs", sim.outputs());
    }
  } catch (const std::exception& e) {
    std::cerr << "kivo-ecs-sim: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
