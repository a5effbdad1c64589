# The client's bottom folders include nothing from the folders built on them:
# core/ (settings, data model, value types) and broker-api/ (the broker's
# records) stay below the tasks, the sign-in, the launchers, the workflows and
# the windows. Each line below names a folder and the folders its sources and
# tests must not include from.
#   cmake -DCLIENT_DIR=<client-qt folder> -P layers_check.cmake
set(above_core broker-api tasks bus auth launchers connect dialogs mainwindow app)
set(above_broker-api tasks bus auth launchers connect dialogs mainwindow app)

set(faults "")
foreach(folder core broker-api)
    string(REPLACE ";" "|" above "${above_${folder}}")
    file(GLOB_RECURSE files ${CLIENT_DIR}/${folder}/*.h ${CLIENT_DIR}/${folder}/*.cpp)
    foreach(file ${files})
        file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${above})/")
        foreach(line ${lines})
            file(RELATIVE_PATH shown ${CLIENT_DIR} ${file})
            string(STRIP "${line}" line)
            string(APPEND faults "\n  ${shown}: ${line}")
        endforeach()
    endforeach()
endforeach()
if(faults)
    message(FATAL_ERROR "A bottom folder of the client includes from a folder above it:${faults}")
endif()
