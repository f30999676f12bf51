# The portable bundle: `cmake --install` of a tree configured with ORBISEND_BUNDLE into a folder gives
#   bin/orbisend, bin/qt.conf                 the program; Qt's plugins are found beside it through qt.conf
#   lib/<multiarch>/orbisend/orbisend-window.so
#   lib/*.so.*                                every library the program, the window file and the plugins
#                                             need, except the host's base (cmake/bundle_excludelist)
#   plugins/                                  Qt's platform plugins (X11 and Wayland) and image formats
#   share/, lib/systemd/user/                 desktop entry, icons, manual page, user unit (as in the package)
# scripts/bundle.sh packs that folder with install.sh and its README.
find_package(Qt6 REQUIRED COMPONENTS Gui)
# Qt says where its plugins are.
if(NOT TARGET Qt6::qtpaths)
    message(FATAL_ERROR "The bundle needs Qt's qtpaths tool")
endif()

# Names of libraries that stay the host's: the C library family, the graphics stack and the rest that
# must match the host's display and drivers.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/bundle_excludelist ORBISEND_BUNDLE_EXCLUDED REGEX "^[^#]")
set(ORBISEND_BUNDLE_EXCLUDE_REGEXES)
foreach(line ${ORBISEND_BUNDLE_EXCLUDED})
    string(REGEX REPLACE "[ \t]*#.*$" "" name "${line}")
    string(STRIP "${name}" name)
    if(name)
        # Character classes instead of backslashes, which would not survive the install script's quoting.
        string(REGEX REPLACE "([.+])" "[\\1]" pattern "${name}")
        list(APPEND ORBISEND_BUNDLE_EXCLUDE_REGEXES "^${pattern}$")
    endif()
endforeach()

# Plugin folders the window needs, from Qt's own plugin folder: X11 and Wayland, input methods (compose
# keys), the image formats and the GL integrations the X11 plugin loads.
set(ORBISEND_BUNDLE_QT_PLUGINS
    platforms/libqxcb.so
    platforms/libqoffscreen.so
    platforms/libqwayland-generic.so
    platforms/libqwayland-egl.so
    platforminputcontexts
    imageformats
    xcbglintegrations
    wayland-shell-integration
    wayland-decoration-client
    wayland-graphics-integration-client)

install(FILES ${PROJECT_SOURCE_DIR}/resources/bundle/qt.conf DESTINATION ${CMAKE_INSTALL_BINDIR})

install(CODE "
execute_process(COMMAND \"$<TARGET_FILE:Qt6::qtpaths>\" --plugin-dir
    OUTPUT_VARIABLE plugin_source OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
set(plugins)
foreach(item ${ORBISEND_BUNDLE_QT_PLUGINS})
    get_filename_component(folder \"\${item}\" DIRECTORY)
    if(folder)
        if(EXISTS \"\${plugin_source}/\${item}\")
            file(COPY \"\${plugin_source}/\${item}\" DESTINATION \"\${root}/plugins/\${folder}\")
        endif()
    elseif(EXISTS \"\${plugin_source}/\${item}\")
        file(COPY \"\${plugin_source}/\${item}\" DESTINATION \"\${root}/plugins\")
    endif()
endforeach()
file(GLOB_RECURSE plugins \"\${root}/plugins/*.so\")
if(NOT EXISTS \"\${root}/plugins/platforms/libqxcb.so\")
    message(FATAL_ERROR \"Qt's X11 platform plugin is missing from \${plugin_source}\")
endif()
if(NOT EXISTS \"\${root}/plugins/platforms/libqwayland-generic.so\")
    message(FATAL_ERROR \"Qt's Wayland platform plugin is missing: install qt6-wayland\")
endif()

# libcurl is loaded at the first transfer by its ABI name, not linked: it goes in by that name, and what it
# needs with it.
file(REAL_PATH \"$<TARGET_FILE:CURL::libcurl>\" curl_file)
get_filename_component(curl_folder \"\${curl_file}\" DIRECTORY)
set(curl_library \"\${curl_folder}/libcurl.so.4\")
if(NOT EXISTS \"\${curl_library}\")
    message(FATAL_ERROR \"libcurl.so.4 is missing beside \${curl_file}\")
endif()
file(MAKE_DIRECTORY \"\${root}/lib\")
file(COPY_FILE \"\${curl_file}\" \"\${root}/lib/libcurl.so.4\" ONLY_IF_DIFFERENT)
file(CHMOD \"\${root}/lib/libcurl.so.4\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES \"\${root}/${CMAKE_INSTALL_BINDIR}/orbisend\"
    MODULES \"\${root}/${ORBISEND_WINDOW_MODULE_DIR}/orbisend-window.so\" \"\${curl_library}\" \${plugins}
    RESOLVED_DEPENDENCIES_VAR resolved
    UNRESOLVED_DEPENDENCIES_VAR unresolved
    PRE_EXCLUDE_REGEXES ${ORBISEND_BUNDLE_EXCLUDE_REGEXES})
if(unresolved)
    message(FATAL_ERROR \"Libraries the bundle needs were not found: \${unresolved}\")
endif()
foreach(library \${resolved})
    # Copied under the name the programs ask for (the link's name), holding the real file's bytes.
    get_filename_component(name \"\${library}\" NAME)
    file(REAL_PATH \"\${library}\" real)
    file(COPY_FILE \"\${real}\" \"\${root}/lib/\${name}\" ONLY_IF_DIFFERENT)
    file(CHMOD \"\${root}/lib/\${name}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
# OpenSSL is loaded at its first use by its ABI name: the libcurl it goes with brings it in.
if(NOT EXISTS \"\${root}/lib/libssl.so.3\")
    message(FATAL_ERROR \"libssl.so.3 did not come in with libcurl: the bundle needs it\")
endif()
list(LENGTH resolved count)
message(STATUS \"Bundled \${count} libraries\")
")
