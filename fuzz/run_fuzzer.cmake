# Runs a libFuzzer target for SECONDS seconds on a fresh corpus seeded from
# the sample tables under SEEDS; SEED_KIND says which files:
#   tables               every .DB
#   indexes              every .PX, .Xnn/.XGn and .Ynn/.YGn
#   memos                every .MB, behind 64 bytes of blob pointers
#   tables_with_primary  every .DB with its .PX, joined by "VEXOFUZZ"
#   checks               every .VAL
#   folder               every file of SEEDS
# Fails when the fuzzer finds a crash, an input that runs longer than ten
# seconds (a loop on linked blocks), or a single allocation above 64 MB:
# no input of at most 64 KB justifies one.
file(REMOVE_RECURSE ${CORPUS})
file(MAKE_DIRECTORY ${CORPUS})

# Seeds above 64 KB only slow the fuzzer down.
function(add_seed name bytes_file)
  file(SIZE ${bytes_file} size)
  if(size LESS_EQUAL 65536)
    configure_file(${bytes_file} ${CORPUS}/${name} COPYONLY)
  endif()
endfunction()

function(seed_name path out)
  file(RELATIVE_PATH name ${SEEDS} ${path})
  string(REPLACE "/" "_" name ${name})
  set(${out} ${name} PARENT_SCOPE)
endfunction()

if(SEED_KIND STREQUAL "tables")
  file(GLOB_RECURSE seeds "${SEEDS}/*.[dD][bB]")
  foreach(seed IN LISTS seeds)
    seed_name(${seed} name)
    add_seed(${name} ${seed})
  endforeach()
elseif(SEED_KIND STREQUAL "indexes")
  file(GLOB_RECURSE seeds "${SEEDS}/*.[pP][xX]" "${SEEDS}/*.[xXyY][0-9a-fA-FgG][0-9a-zA-Z]")
  foreach(seed IN LISTS seeds)
    seed_name(${seed} name)
    add_seed(${name} ${seed})
  endforeach()
elseif(SEED_KIND STREQUAL "folder")
  file(GLOB seeds "${SEEDS}/*")
  foreach(seed IN LISTS seeds)
    get_filename_component(name ${seed} NAME)
    add_seed(${name} ${seed})
  endforeach()
elseif(SEED_KIND STREQUAL "checks")
  file(GLOB_RECURSE seeds "${SEEDS}/*.[vV][aA][lL]")
  foreach(seed IN LISTS seeds)
    seed_name(${seed} name)
    add_seed(${name} ${seed})
  endforeach()
elseif(SEED_KIND STREQUAL "memos")
  # Pointers at the first blocks, as a single blob and as shared slots.
  set(pointers "\\000\\020\\000\\000\\377\\144\\000\\000\\000\\020\\000\\000\\077\\024\\000\\000")
  string(APPEND pointers "\\000\\040\\000\\000\\377\\144\\000\\000\\000\\040\\000\\000\\076\\024\\000\\000")
  string(APPEND pointers "\\000\\060\\000\\000\\377\\000\\002\\000\\000\\060\\000\\000\\075\\040\\000\\000")
  string(APPEND pointers "\\000\\100\\000\\000\\377\\144\\000\\000\\000\\100\\000\\000\\077\\010\\000\\000")
  file(GLOB_RECURSE seeds "${SEEDS}/*.[mM][bB]")
  foreach(seed IN LISTS seeds)
    seed_name(${seed} name)
    file(SIZE ${seed} size)
    if(size LESS_EQUAL 65536)
      execute_process(COMMAND sh -c "printf '${pointers}'; cat \"$0\"" ${seed} OUTPUT_FILE ${CORPUS}/${name})
    endif()
  endforeach()
elseif(SEED_KIND STREQUAL "tables_with_primary")
  file(GLOB_RECURSE seeds "${SEEDS}/*.[dD][bB]")
  foreach(seed IN LISTS seeds)
    get_filename_component(dir ${seed} DIRECTORY)
    get_filename_component(stem ${seed} NAME_WE)
    file(GLOB px "${dir}/${stem}.[pP][xX]")
    if(px)
      seed_name(${seed} name)
      file(SIZE ${seed} size_db)
      list(GET px 0 px)
      file(SIZE ${px} size_px)
      math(EXPR total "${size_db} + ${size_px}")
      if(total LESS_EQUAL 65536)
        execute_process(COMMAND sh -c "cat \"$0\"; printf VEXOFUZZ; cat \"$1\"" ${seed} ${px}
                        OUTPUT_FILE ${CORPUS}/${name})
      endif()
    endif()
  endforeach()
endif()

get_filename_component(work ${CORPUS} DIRECTORY)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -max_len=65536 -rss_limit_mb=2048
          -malloc_limit_mb=64 -timeout=10 -print_final_stats=1
          -artifact_prefix=${work}/ ${CORPUS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); see the crash input in ${work}")
endif()
