# Writes the libbpf skeleton of a BPF object: cmake -DBPFTOOL= -DOBJ= -DOUT= -P
execute_process(COMMAND ${BPFTOOL} gen skeleton ${OBJ} name tls_probe
  OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bpftool gen skeleton failed: ${rc}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
