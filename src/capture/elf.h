#pragma once
// What the TLS probes read of a shared library's ELF file: that it is one
// (64-bit, little-endian, x86-64), its GNU build id, the file offset and
// the first bytes of an exported function. Read from an open descriptor
// with bounded reads: the file belongs to another process and may be
// anything.
//
// Thread-safety: an ElfFile is used by one thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::capture {

class ElfFile {
 public:
  // Reads the headers and the dynamic symbols of the file open at fd (not
  // owned; it must stay open while this is used). An error when it is not
  // an x86-64 ELF shared object or its tables do not fit in it.
  static std::optional<ElfFile> Read(int fd, Error* err);

  // The GNU build id as hex, "" when the file has none.
  const std::string& BuildId() const { return buildId_; }
  // The virtual address of an exported function, or none.
  std::optional<uint64_t> FunctionAddress(const std::string& name) const;
  // The file offset of the code at a virtual address, or none when no
  // executable section holds it.
  std::optional<uint64_t> OffsetOf(uint64_t vaddr) const;
  // The virtual address of a file offset in an executable section.
  std::optional<uint64_t> AddressOf(uint64_t offset) const;
  // Up to n bytes of the file from offset (fewer at its end).
  std::vector<uint8_t> Bytes(uint64_t offset, size_t n) const;

 private:
  struct Section {
    uint64_t addr, offset, size;
    bool exec;
  };
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<Section> sections_;
  // Function symbols: name, address.
  std::vector<std::pair<std::string, uint64_t>> functions_;
  std::string buildId_;
};

// Where a wrapper passes its call on: the public read and write functions
// of a TLS library often only forward their arguments to an internal one.
// `code` is the wrapper's first bytes at virtual address `at`. When the
// bytes before its call or jump change no argument register but to move
// the fourth argument (the count pointer) to the fifth, the callee's
// address and where the count pointer is then: 4 or 5. None otherwise.
struct Forward {
  uint64_t target = 0;
  int countArg = 4;
};
std::optional<Forward> ForwardOf(const std::vector<uint8_t>& code, uint64_t at);
// Whether the code at `at` calls `target` within its first bytes.
bool Calls(const std::vector<uint8_t>& code, uint64_t at, uint64_t target);

}  // namespace qv::capture
