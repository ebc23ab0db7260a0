/*
 * Exercises the slave driver against a simulated card in the same process: first refused opens,
 * then bit transfers in both directions and the status the card reports. The card side writes
 * inputs and reads outputs, the driver does the opposite. uniqueCard() returns the same number
 * throughout a process, so repeated calls name the same card.
 */
#include <kivo/ethercat/slave/Driver.h>

#include <kivo/ethercat/slave/SimulatedCard.h>

#include "SimCard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivo::ethercat::slave::DeviceConfig;
using kivo::ethercat::slave::Driver;
using kivo::ethercat::slave::SimulatedCard;
using kivo::ethercat::slave::testing::ScopedCard;
using kivo::ethercat::slave::testing::uniqueCard;

std::string device(std::uint32_t card) { return "CIFx" + std::to_string(card); }

TEST(DriverTest, OpenFailsForCardsTheSimulatorDoesNotKnow) {
  Driver driver;
  try {
    // The card is created only further down, so nothing exists under this name yet.
    driver.open(device(uniqueCard()), 0, DeviceConfig{});
    FAIL() << "opened a card that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), device(uniqueCard()) + " channel 0: no such card channel");
  }
  EXPECT_FALSE(driver.isOpen());
  EXPECT_THROW(driver.open("../etc", 0, DeviceConfig{}), std::invalid_argument);
  EXPECT_THROW(driver.open("CIFx1", -1, DeviceConfig{}), std::invalid_argument);
  EXPECT_THROW(driver.read(nullptr, 1, 0), std::logic_error);

  ScopedCard card(uniqueCard(), 1, 2, 2);
  DeviceConfig tooBig;
  tooBig.outSize = 3;
  // Asks for 3 output bytes where the card has 2.
  EXPECT_THROW(driver.open(device(uniqueCard()), 1, tooBig), std::runtime_error);
  // The channel already exists, and create must not take it over.
  EXPECT_THROW(SimulatedCard::create(device(uniqueCard()), 1, 2, 2), std::runtime_error);
}

TEST(DriverTest, CopiesBitsLeastSignificantFirstAtAnyOffset) {
  ScopedCard card(uniqueCard(), 0, 4, 4);
  Driver driver;
  DeviceConfig config;
  config.vendor = 7;
  config.serial = 99;
  driver.open(device(uniqueCard()), 0, config);

  // The image column holds the card's four input bytes after the write. 12 bits at 13 cover bits
  // 13 to 24: the top three of byte 1 (0xe0), all of byte 2 (0xff) and the lowest of byte 3
  // (0x01).
  const struct {
    std::uint16_t bits;
    std::uint32_t offset;
    std::uint32_t value;
    std::vector<unsigned char> image;
  } cases[] = {
      {1, 0, 1, {0x01, 0, 0, 0}},
      {1, 9, 1, {0, 0x02, 0, 0}},
      {8, 4, 0xa5, {0x50, 0x0a, 0, 0}},
      {16, 8, 0x1234, {0, 0x34, 0x12, 0}},
      {12, 13, 0xfff, {0, 0xe0, 0xff, 0x01}},
      {32, 0, 0xdeadbeef, {0xef, 0xbe, 0xad, 0xde}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits at " + std::to_string(c.offset));
    const std::vector<unsigned char> zero(4, 0);
    card->writeInputs(zero.data(), 32, 0);
    // Split by shifts so that the lowest byte comes first whatever the host's byte order.
    const unsigned char value[4] = {static_cast<unsigned char>(c.value), static_cast<unsigned char>(c.value >> 8),
                                    static_cast<unsigned char>(c.value >> 16), static_cast<unsigned char>(c.value >> 24)};
    card->writeInputs(value, c.bits, c.offset);
    EXPECT_EQ(card->inputs(), c.image);
    unsigned char back[4] = {0, 0, 0, 0};
    EXPECT_EQ(driver.read(back, c.bits, c.offset), c.bits);
    EXPECT_EQ(std::vector<unsigned char>(back, back + 4), std::vector<unsigned char>(value, value + 4));

    // Writing zeros over ones clears exactly the range.
    const std::vector<unsigned char> ones(4, 0xff);
    driver.write(ones.data(), 32, 0);
    const unsigned char none[4] = {0, 0, 0, 0};
    EXPECT_EQ(driver.write(none, c.bits, c.offset), c.bits);
    std::vector<unsigned char> expected(4, 0xff);
    // 8 bits at 4 clear bits 4 to 11, leaving 0x0f 0xf0 0xff 0xff.
    for (std::uint32_t b = c.offset; b < c.offset + c.bits; ++b)
      expected[b / 8] = static_cast<unsigned char>(expected[b / 8] & ~(1u << (b % 8)));
    EXPECT_EQ(card->outputs(), expected);
  }
  // The image has 32 bits, so 31 + 2 runs one past the end, and offset 32 is already outside.
  EXPECT_THROW(driver.read(nullptr, 2, 31), std::out_of_range);
  EXPECT_THROW(driver.write(nullptr, 1, 32), std::out_of_range);

  EXPECT_EQ(card->status().openDrivers, 1u);
  EXPECT_EQ(card->status().config.vendor, 7u);
  EXPECT_EQ(card->status().config.serial, 99u);
  driver.start();
  EXPECT_TRUE(card->status().running);
  // No stop comes before this: closing alone must end the running state.
  driver.close();
  EXPECT_EQ(card->status().openDrivers, 0u);
  EXPECT_FALSE(card->status().running);
}

}  // namespace
