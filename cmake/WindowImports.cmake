# Writes the program's dynamic list: every symbol of the window file's dynamic table, named or used there.
# The program exports those it defines (what the window file takes from the core, and the shared inline
# objects both must resolve to one copy of), and nothing else. Run with -DNM= -DMODULE= -DOUT=.
execute_process(COMMAND ${NM} -D --format=posix ${MODULE}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed ERROR_VARIABLE why)
if(failed)
    message(FATAL_ERROR "cannot list the symbols of ${MODULE}: ${why}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(names)
foreach(line IN LISTS lines)
    # "name[@version] type [value size]"
    if(line MATCHES "^([^ @]+)")
        list(APPEND names "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(JOIN names ";\n    " body)
file(WRITE ${OUT}.new "{\n    ${body};\n};\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
