// pcap_read: a bare libpcap read of a capture file (the reference rate).
#include <pcap/pcap.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char ebuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(argv[1], ebuf);
  if (!p) {
    std::fprintf(stderr, "%s\n", ebuf);
    return 1;
  }
  unsigned long frames = 0;
  pcap_loop(p, 0, [](u_char* u, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<unsigned long*>(u); },
            reinterpret_cast<u_char*>(&frames));
  pcap_close(p);
  std::printf("%lu frames\n", frames);
  return 0;
}
