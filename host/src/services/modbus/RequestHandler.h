#pragma once

#include "ImageAccess.h"
#include "ModbusMap.h"
#include "ModbusServer.h"
#include "ReadCache.h"

#include <modbus/modbus.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace kivo::host {
class Controller;
}

namespace kivo::host::modbus {

namespace detail {

inline constexpr int kFcMaskWriteRegister = 0x16;
inline constexpr int kFcReportServerId = 0x11;

inline std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

struct MappingDeleter {
  void operator()(modbus_mapping_t* m) const { modbus_mapping_free(m); }
};

}  // namespace detail

/// Answers the requests of one connection: checks each against the map,
/// copies the values it names between two cycles (ImageAccess), or takes
/// them from the cache when no cycle has ended since they were copied, and
/// sends the answer through libmodbus with no lock held. One per
/// connection thread; the controller, map, options, cache and context
/// must outlive it.
class RequestHandler {
public:
  RequestHandler(Controller& controller, const ModbusMap& map, const ServerOptions& options, ReadCache& cache,
                 modbus_t* ctx)
      : map_(map), options_(options), cache_(cache), ctx_(ctx), access_(controller, options.cycleWait),
        mapping_(modbus_mapping_new(65536, 65536, 65536, 65536)) {
    if (!mapping_) throw std::bad_alloc();
  }

  /// Answers one request as modbus_receive() gave it (length checked for
  /// its function code); false when the connection should close.
  bool answer(const std::uint8_t* req, int length) {
    const int h = modbus_get_header_length(ctx_);
    if (length < h + 1) return false;
    const int function = req[h];
    if (options_.unitId && req[h - 1] != *options_.unitId)
      return exception(req, MODBUS_EXCEPTION_GATEWAY_TARGET);
    const std::uint8_t* pdu = req + h + 1;
    const int left = length - h - 1;  // libmodbus has checked the request's length for its function
    switch (function) {
      case MODBUS_FC_READ_COILS: return read(req, length, Table::kCoils, pdu, MODBUS_MAX_READ_BITS);
      case MODBUS_FC_READ_DISCRETE_INPUTS: return read(req, length, Table::kDiscreteInputs, pdu, MODBUS_MAX_READ_BITS);
      case MODBUS_FC_READ_HOLDING_REGISTERS:
        return read(req, length, Table::kHoldingRegisters, pdu, MODBUS_MAX_READ_REGISTERS);
      case MODBUS_FC_READ_INPUT_REGISTERS: return read(req, length, Table::kInputRegisters, pdu, MODBUS_MAX_READ_REGISTERS);
      case MODBUS_FC_WRITE_SINGLE_COIL: {
        const std::uint16_t value = detail::word(pdu + 2);
        if (value != 0xFF00 && value != 0) return reply(req, length);  // libmodbus answers exception 3
        const std::uint8_t bit = value ? 1 : 0;
        return writeBits(req, length, detail::word(pdu), 1, &bit);
      }
      case MODBUS_FC_WRITE_MULTIPLE_COILS: {
        const int count = detail::word(pdu + 2);
        if (left < 5 || count < 1 || count > MODBUS_MAX_WRITE_BITS || pdu[4] != (count + 7) / 8 || left < 5 + pdu[4])
          return reply(req, length);
        std::array<std::uint8_t, MODBUS_MAX_WRITE_BITS> bits{};
        for (int i = 0; i < count; ++i) bits[i] = (pdu[5 + i / 8] >> (i % 8)) & 1;
        return writeBits(req, length, detail::word(pdu), count, bits.data());
      }
      case MODBUS_FC_WRITE_SINGLE_REGISTER: {
        const std::uint16_t value = detail::word(pdu + 2);
        return writeRegisters(req, length, detail::word(pdu), 1, &value, nullptr);
      }
      case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        const int count = detail::word(pdu + 2);
        if (left < 5 || count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || pdu[4] != count * 2 || left < 5 + pdu[4])
          return reply(req, length);
        std::array<std::uint16_t, MODBUS_MAX_WRITE_REGISTERS> values{};
        for (int i = 0; i < count; ++i) values[i] = detail::word(pdu + 5 + 2 * i);
        return writeRegisters(req, length, detail::word(pdu), count, values.data(), nullptr);
      }
      case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
        const int readCount = detail::word(pdu + 2), count = detail::word(pdu + 6);
        if (left < 9 || readCount < 1 || readCount > MODBUS_MAX_WR_READ_REGISTERS || count < 1 ||
            count > MODBUS_MAX_WR_WRITE_REGISTERS || pdu[8] != count * 2 || left < 9 + pdu[8])
          return reply(req, length);
        std::array<std::uint16_t, MODBUS_MAX_WR_WRITE_REGISTERS> values{};
        for (int i = 0; i < count; ++i) values[i] = detail::word(pdu + 9 + 2 * i);
        const Range back{detail::word(pdu), readCount};
        return writeRegisters(req, length, detail::word(pdu + 4), count, values.data(), &back);
      }
      case detail::kFcMaskWriteRegister: {
        if (left < 6) return false;
        return maskWrite(req, length, detail::word(pdu), detail::word(pdu + 2), detail::word(pdu + 4));
      }
      case detail::kFcReportServerId: return reply(req, length);
      default: return exception(req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
  }

private:
  struct Range {
    int address;
    int count;
  };

  bool reply(const std::uint8_t* req, int length) { return modbus_reply(ctx_, req, length, mapping_.get()) >= 0; }
  bool exception(const std::uint8_t* req, unsigned code) { return modbus_reply_exception(ctx_, req, code) >= 0; }

  /// Marks the entries of a range for locking; false when an address of it
  /// is served by no entry, or (for a write) by one that cannot be written.
  bool cover(Table table, int address, int count, bool writing) {
    if (address + count > 65536) return false;
    for (int a = address; a < address + count;) {
      const MapEntry* entry = map_.at(table, static_cast<std::uint16_t>(a));
      if (entry == nullptr || (writing && !entry->writable)) return false;
      access_.need(*entry);
      a = entry->address + static_cast<int>(entry->width);
    }
    return true;
  }

  /// Under the lock: the current values of the entries of a range, into the mapping.
  bool fetch(Table table, int address, int count) {
    const std::uint64_t generation = cache_.generation();
    std::lock_guard cache(cache_);
    for (int a = address; a < address + count;) {
      const MapEntry& entry = *map_.at(table, static_cast<std::uint16_t>(a));
      std::array<unsigned char, 8> bytes{};
      if (!access_.read(entry, bytes.data())) return false;
      cache_.put(entry, cache_.cycles(entry), generation, bytes.data());
      place(entry, bytes.data());
      a = entry.address + static_cast<int>(entry.width);
    }
    return true;
  }

  /// Without the cycle locks: the values of a range from the cache; false
  /// when one of them is not fresh.
  bool cached(Table table, int address, int count) {
    std::lock_guard cache(cache_);
    for (int a = address; a < address + count;) {
      const MapEntry& entry = *map_.at(table, static_cast<std::uint16_t>(a));
      std::array<unsigned char, 8> bytes{};
      if (!cache_.get(entry, bytes.data())) return false;
      place(entry, bytes.data());
      a = entry.address + static_cast<int>(entry.width);
    }
    return true;
  }

  /// An entry's value into libmodbus's mapping, for the answer.
  void place(const MapEntry& entry, const unsigned char* bytes) {
    if (isBitTable(entry.table)) {
      std::uint8_t* bits = entry.table == Table::kCoils ? mapping_->tab_bits : mapping_->tab_input_bits;
      bits[entry.address] = bytes[0] != 0;
    } else {
      std::uint16_t* regs =
          entry.table == Table::kHoldingRegisters ? mapping_->tab_registers : mapping_->tab_input_registers;
      toRegisters(entry, bytes, regs + entry.address);
    }
  }

  bool read(const std::uint8_t* req, int length, Table table, const std::uint8_t* pdu, int max) {
    const int address = detail::word(pdu), count = detail::word(pdu + 2);
    if (count < 1 || count > max) return reply(req, length);  // exception 3
    if (!cover(table, address, count, false)) {
      access_.unlock();
      return exception(req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    if (cached(table, address, count)) {
      access_.unlock();  // held nothing; forgets what the range needed
      return reply(req, length);
    }
    // One reader copies at a time: the others that missed the cache with
    // it find its copy when their turn comes, instead of each taking the
    // cycle lock once more.
    std::unique_lock refresh(cache_.refreshMutex(), std::defer_lock);
    if (!refresh.try_lock_for(options_.cycleWait)) {
      access_.unlock();
      return exception(req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    }
    if (cached(table, address, count)) {
      access_.unlock();
      return reply(req, length);
    }
    if (!access_.lock()) return exception(req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    const bool ok = fetch(table, address, count);
    access_.unlock();
    if (!ok) return exception(req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    return reply(req, length);
  }

  bool writeBits(const std::uint8_t* req, int length, int address, int count, const std::uint8_t* bits) {
    if (!cover(Table::kCoils, address, count, true)) {
      access_.unlock();
      return exception(req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    if (!access_.lock()) return exception(req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      const unsigned char byte = bits[i];
      ok = access_.write(*map_.at(Table::kCoils, static_cast<std::uint16_t>(address + i)), &byte);
    }
    cache_.invalidate();
    access_.unlock();
    if (!ok) return exception(req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    return reply(req, length);
  }

  /// Writes count registers at address, all or none: an entry only partly
  /// covered keeps its other words. back, for function 23, is the range to
  /// read under the same lock after the write.
  bool writeRegisters(const std::uint8_t* req, int length, int address, int count, const std::uint16_t* values,
                      const Range* back) {
    const Table table = Table::kHoldingRegisters;
    if (!cover(table, address, count, true) || (back && !cover(table, back->address, back->count, false))) {
      access_.unlock();
      return exception(req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    if (!access_.lock()) return exception(req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    std::vector<Pending>& pending = pending_;
    pending.clear();
    unsigned code = 0;
    for (int a = address; a < address + count && code == 0;) {
      const MapEntry& entry = *map_.at(table, static_cast<std::uint16_t>(a));
      std::array<std::uint16_t, 4> regs{};
      Pending p{&entry, {}};
      const bool partial = entry.address < address || entry.address + entry.width > static_cast<unsigned>(address + count);
      if (partial) {
        if (!access_.read(entry, p.bytes.data())) code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
        toRegisters(entry, p.bytes.data(), regs.data());
      }
      for (unsigned w = 0; w < entry.width; ++w) {
        const int at = static_cast<int>(entry.address + w);
        if (at >= address && at < address + count) regs[w] = values[at - address];
      }
      if (code == 0 && !fromRegisters(entry, regs.data(), p.bytes.data())) code = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
      pending.push_back(p);
      a = static_cast<int>(entry.address + entry.width);
    }
    for (const auto& p : pending)
      if (code == 0 && !access_.write(*p.entry, p.bytes.data())) code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    cache_.invalidate();
    if (code == 0 && back && !fetch(table, back->address, back->count)) code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    access_.unlock();
    if (code != 0) return exception(req, code);
    return reply(req, length);
  }

  bool maskWrite(const std::uint8_t* req, int length, int address, std::uint16_t andMask, std::uint16_t orMask) {
    const Table table = Table::kHoldingRegisters;
    if (!cover(table, address, 1, true)) {
      access_.unlock();
      return exception(req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    if (!access_.lock()) return exception(req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    const MapEntry& entry = *map_.at(table, static_cast<std::uint16_t>(address));
    std::array<unsigned char, 8> bytes{};
    std::array<std::uint16_t, 4> regs{};
    unsigned code = 0;
    if (!access_.read(entry, bytes.data())) code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    toRegisters(entry, bytes.data(), regs.data());
    auto& r = regs[static_cast<unsigned>(address) - entry.address];
    r = static_cast<std::uint16_t>((r & andMask) | (orMask & ~andMask));
    if (code == 0 && !fromRegisters(entry, regs.data(), bytes.data())) code = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (code == 0 && !access_.write(entry, bytes.data())) code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    cache_.invalidate();
    access_.unlock();
    if (code != 0) return exception(req, code);
    return reply(req, length);  // libmodbus applies the mask to its own copy and echoes the request
  }

  const ModbusMap& map_;
  const ServerOptions& options_;
  ReadCache& cache_;
  modbus_t* ctx_;
  ImageAccess access_;
  std::unique_ptr<modbus_mapping_t, detail::MappingDeleter> mapping_;
  /// A new value made and checked before any value of its request is written.
  struct Pending {
    const MapEntry* entry;
    std::array<unsigned char, 8> bytes;
  };
  std::vector<Pending> pending_;
};

}  // namespace kivo::host::modbus
