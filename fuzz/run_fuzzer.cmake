# Runs a libFuzzer target for SECONDS seconds on a fresh corpus seeded with
# the .DB files under SEEDS. Fails when the fuzzer finds a crash.
file(REMOVE_RECURSE ${CORPUS})
file(MAKE_DIRECTORY ${CORPUS})
file(GLOB_RECURSE seeds "${SEEDS}/*.[dD][bB]")
foreach(seed IN LISTS seeds)
  file(RELATIVE_PATH name ${SEEDS} ${seed})
  string(REPLACE "/" "_" name ${name})
  # Seeds above 64 KB only slow the fuzzer down.
  file(SIZE ${seed} size)
  if(size LESS_EQUAL 65536)
    configure_file(${seed} ${CORPUS}/${name} COPYONLY)
  endif()
endforeach()
get_filename_component(work ${CORPUS} DIRECTORY)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -max_len=65536 -rss_limit_mb=2048
          -artifact_prefix=${work}/ ${CORPUS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); see the crash input in ${work}")
endif()
