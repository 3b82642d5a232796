#include "capture/elf.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qv::capture {

namespace {

// Bounds on what is read of a file that may be anything.
constexpr uint64_t kMaxSections = 4096;
constexpr uint64_t kMaxTable = 16 << 20;

bool ReadAt(int fd, uint64_t offset, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

int32_t Rel32(const std::vector<uint8_t>& c, size_t at) {
  uint32_t v = uint32_t{c[at]} | uint32_t{c[at + 1]} << 8 | uint32_t{c[at + 2]} << 16 |
               uint32_t{c[at + 3]} << 24;
  return static_cast<int32_t>(v);
}

}  // namespace

std::optional<ElfFile> ElfFile::Read(int fd, Error* err) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = Error("not a regular file");
    return std::nullopt;
  }
  ElfFile f;
  f.fd_ = fd;
  f.size_ = static_cast<uint64_t>(st.st_size);
  Elf64_Ehdr eh;
  if (!ReadAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    *err = Error("not an ELF file");
    return std::nullopt;
  }
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_machine != EM_X86_64 || eh.e_type != ET_DYN) {
    *err = Error("not an x86-64 ELF shared object");
    return std::nullopt;
  }
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > kMaxSections ||
      eh.e_shoff > f.size_ || uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > f.size_ - eh.e_shoff) {
    *err = Error("its section table does not fit in it");
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!ReadAt(fd, eh.e_shoff, sh.data(), sh.size() * sizeof(Elf64_Shdr))) {
    *err = Error("its section table cannot be read");
    return std::nullopt;
  }
  auto fits = [&](const Elf64_Shdr& s) {
    return s.sh_type == SHT_NOBITS || (s.sh_offset <= f.size_ && s.sh_size <= f.size_ - s.sh_offset);
  };
  for (const auto& s : sh) {
    if (!fits(s)) {
      *err = Error("a section does not fit in it");
      return std::nullopt;
    }
    if (s.sh_type == SHT_PROGBITS && (s.sh_flags & SHF_ALLOC)) {
      f.sections_.push_back({s.sh_addr, s.sh_offset, s.sh_size, (s.sh_flags & SHF_EXECINSTR) != 0});
    }
  }
  for (const auto& s : sh) {
    if (s.sh_type == SHT_NOTE && s.sh_size >= 16 && s.sh_size <= 4096) {
      std::vector<uint8_t> note(s.sh_size);
      if (!ReadAt(fd, s.sh_offset, note.data(), note.size())) continue;
      Elf64_Nhdr nh;
      std::memcpy(&nh, note.data(), sizeof nh);
      const size_t nameAt = sizeof nh, descAt = nameAt + ((nh.n_namesz + 3) & ~3u);
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(&note[nameAt], "GNU", 4) == 0 &&
          descAt + nh.n_descsz <= note.size()) {
        for (size_t i = 0; i < nh.n_descsz; ++i) f.buildId_ += fmt::format("{:02x}", note[descAt + i]);
      }
    }
    if (s.sh_type != SHT_DYNSYM || s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= sh.size()) continue;
    const Elf64_Shdr& strs = sh[s.sh_link];
    if (s.sh_size > kMaxTable || strs.sh_size > kMaxTable) {
      *err = Error("its symbol table is too large");
      return std::nullopt;
    }
    std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
    std::vector<char> names(strs.sh_size + 1, '\0');
    if (!ReadAt(fd, s.sh_offset, syms.data(), syms.size() * sizeof(Elf64_Sym)) ||
        !ReadAt(fd, strs.sh_offset, names.data(), strs.sh_size)) {
      *err = Error("its symbol table cannot be read");
      return std::nullopt;
    }
    for (const auto& y : syms) {
      if (ELF64_ST_TYPE(y.st_info) != STT_FUNC || y.st_shndx == SHN_UNDEF || y.st_name >= strs.sh_size) continue;
      f.functions_.emplace_back(std::string(&names[y.st_name]), y.st_value);
    }
  }
  return f;
}

std::optional<uint64_t> ElfFile::OffsetOf(uint64_t vaddr) const {
  for (const auto& s : sections_) {
    if (s.exec && vaddr >= s.addr && vaddr - s.addr < s.size) return vaddr - s.addr + s.offset;
  }
  return std::nullopt;
}

std::optional<uint64_t> ElfFile::AddressOf(uint64_t offset) const {
  for (const auto& s : sections_) {
    if (s.exec && offset >= s.offset && offset - s.offset < s.size) return offset - s.offset + s.addr;
  }
  return std::nullopt;
}

std::optional<uint64_t> ElfFile::FunctionAddress(const std::string& name) const {
  for (const auto& [n, addr] : functions_) {
    if (n == name) return addr;
  }
  return std::nullopt;
}

std::vector<uint8_t> ElfFile::Bytes(uint64_t offset, size_t n) const {
  if (offset >= size_) return {};
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  std::vector<uint8_t> out(n);
  if (!ReadAt(fd_, offset, out.data(), n)) return {};
  return out;
}

std::optional<Forward> ForwardOf(const std::vector<uint8_t>& c, uint64_t at) {
  Forward f;
  bool moved = false;  // the count pointer went from rcx to r8
  size_t i = 0;
  auto is = [&](std::initializer_list<uint8_t> bytes) {
    if (i + bytes.size() > c.size()) return false;
    size_t k = i;
    for (uint8_t b : bytes) {
      if (c[k++] != b) return false;
    }
    i = k;
    return true;
  };
  while (i < c.size() && i < 32) {
    if (is({0xf3, 0x0f, 0x1e, 0xfa})) continue;  // endbr64
    if (i + 4 <= c.size() && c[i] == 0x48 && c[i + 1] == 0x83 && c[i + 2] == 0xec) {  // sub $imm8,%rsp
      i += 4;
      continue;
    }
    if (i + 7 <= c.size() && c[i] == 0x48 && c[i + 1] == 0x81 && c[i + 2] == 0xec) {  // sub $imm32,%rsp
      i += 7;
      continue;
    }
    if (c[i] >= 0x50 && c[i] <= 0x57) {  // push of a register
      ++i;
      continue;
    }
    if (i + 2 <= c.size() && c[i] == 0x41 && c[i + 1] >= 0x50 && c[i + 1] <= 0x57) {  // push %r8..%r15
      i += 2;
      continue;
    }
    if (!moved && is({0x49, 0x89, 0xc8})) {  // mov %rcx,%r8
      moved = true;
      f.countArg = 5;
      continue;
    }
    if (moved && (is({0x31, 0xc9}) || is({0x33, 0xc9}))) continue;  // xor %ecx,%ecx
    if ((c[i] == 0xe8 || c[i] == 0xe9) && i + 5 <= c.size()) {  // call or jmp rel32
      f.target = at + i + 5 + static_cast<uint64_t>(static_cast<int64_t>(Rel32(c, i + 1)));
      return f;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool Calls(const std::vector<uint8_t>& c, uint64_t at, uint64_t target) {
  for (size_t i = 0; i + 5 <= c.size(); ++i) {
    if (c[i] == 0xe8 && at + i + 5 + static_cast<uint64_t>(static_cast<int64_t>(Rel32(c, i + 1))) == target) {
      return true;
    }
  }
  return false;
}

}  // namespace qv::capture
