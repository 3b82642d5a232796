# Writes the built-in CA roots: the certificates of Debian's ca-certificates
# package (the Mozilla set under /usr/share/ca-certificates/mozilla), in name
# order, as one PEM text compiled into the program. Certificates an
# administrator added to this build machine's own store are not taken.
file(GLOB certs ${DIR}/*.crt)
list(SORT certs)
if(NOT certs)
  message(FATAL_ERROR "no CA certificates in ${DIR} (install ca-certificates)")
endif()
set(pem "")
foreach(c ${certs})
  file(READ ${c} one)
  string(APPEND pem "${one}")
endforeach()
string(LENGTH "${pem}" size)
file(WRITE ${OUT}.tmp "${pem}")
file(READ ${OUT}.tmp hex HEX)
file(REMOVE ${OUT}.tmp)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.new "// Generated from ${DIR} at build time.\nextern \"C\" {\nextern const char qv_ca_roots_pem[];\nextern const unsigned long qv_ca_roots_pem_size;\nconst char qv_ca_roots_pem[] = {\n${bytes}0};\nconst unsigned long qv_ca_roots_pem_size = ${size};\n}\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
