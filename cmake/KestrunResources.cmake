# The client's skin archive, icons and fonts, made at build time from resources/.
#
# resources/ holds skins (XML), string tables (INI) and the SVG sources of every picture
# (resources/README.md gives the rules). The build
#   - renders each "name.svg" to "name.png" beside it (rsvg-convert, the SVG's own size),
#   - renders the frames "name.frames/NN.svg" and joins them into "name.gif" (ImageMagick
#     convert; "name.frames/delay" holds the frame delay in 1/100 s, default 10),
#   - copies every other file as it is,
# into the staged tree ${KESTRUN_RESOURCES_STAGE}/resources, and zips that tree (entries begin
# "resources/", SVG sources left out) into ${KESTRUN_RESOURCES_ZIP} (bin/resources.zip).
# resources/icons/<id>.svg become the icon resources <id> (PNG, 256 x 256) instead.
# The private font bin/font/DOZUDOR-Regular.ttf and a fonts.conf naming packaged fonts only
# (${KESTRUN_FONTS_CONF}) are made too. Target: kestrun_resources (part of "all").
#
# kestrun_link_resources(<target>) links the archive as resource "THEME" 110 and the icons as
# resources 107 and 108 of type RT_GROUP_ICON into an executable; platform/win32's
# FindResourceW, LoadResource, LockResource and SizeofResource find them (win32/resource.h).

find_program(KESTRUN_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(KESTRUN_IM_CONVERT convert REQUIRED)

set(KESTRUN_RESOURCES_SRC ${PROJECT_SOURCE_DIR}/resources)
set(KESTRUN_RESOURCES_STAGE ${CMAKE_BINARY_DIR}/resources_stage)
set(KESTRUN_RESOURCES_ZIP ${KESTRUN_BIN_DIR}/resources.zip)
set(KESTRUN_ICONS_DIR ${CMAKE_BINARY_DIR}/resources_icons)
set(KESTRUN_PRIVATE_FONT ${KESTRUN_BIN_DIR}/font/DOZUDOR-Regular.ttf)
set(KESTRUN_FONTS_CONF ${CMAKE_BINARY_DIR}/fonts/fonts.conf)
set(KESTRUN_ROBOTO_CONDENSED /usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Regular.ttf)
set(KESTRUN_UI_FONT_DIR /usr/share/fonts/truetype/wqy)

file(GLOB_RECURSE _res_files CONFIGURE_DEPENDS RELATIVE ${KESTRUN_RESOURCES_SRC}
     ${KESTRUN_RESOURCES_SRC}/*)
list(SORT _res_files)
set(_stage_outputs "")   # absolute paths of the staged files
set(_zip_entries "")     # the same, relative to the stage root
set(_icon_outputs "")
set(_gif_dirs "")
foreach(_rel ${_res_files})
  set(_src ${KESTRUN_RESOURCES_SRC}/${_rel})
  if(_rel STREQUAL "README.md")
    continue()
  endif()
  if(_rel MATCHES "^icons/([0-9]+)\\.svg$")
    set(_out ${KESTRUN_ICONS_DIR}/${CMAKE_MATCH_1}.png)
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRUN_ICONS_DIR}
      COMMAND ${KESTRUN_RSVG_CONVERT} -w 256 -h 256 -o ${_out} ${_src}
      DEPENDS ${_src} COMMENT "Icon ${CMAKE_MATCH_1}" VERBATIM)
    list(APPEND _icon_outputs ${_out})
    continue()
  endif()
  if(_rel MATCHES "^(.*)\\.frames/")
    list(APPEND _gif_dirs ${CMAKE_MATCH_1})
    continue()
  endif()
  if(_rel MATCHES "\\.svg$")
    string(REGEX REPLACE "\\.svg$" ".png" _out_rel "resources/${_rel}")
    set(_out ${KESTRUN_RESOURCES_STAGE}/${_out_rel})
    get_filename_component(_out_dir ${_out} DIRECTORY)
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out_dir}
      COMMAND ${KESTRUN_RSVG_CONVERT} -o ${_out} ${_src}
      DEPENDS ${_src} COMMENT "Rendering ${_rel}" VERBATIM)
  else()
    set(_out_rel resources/${_rel})
    set(_out ${KESTRUN_RESOURCES_STAGE}/${_out_rel})
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E copy ${_src} ${_out}
      DEPENDS ${_src} VERBATIM)
  endif()
  list(APPEND _stage_outputs ${_out})
  list(APPEND _zip_entries ${_out_rel})
endforeach()

# Animated pictures: every frame rendered, then one GIF (frames in name order, endless loop).
list(REMOVE_DUPLICATES _gif_dirs)
foreach(_gif ${_gif_dirs})
  file(GLOB _frames CONFIGURE_DEPENDS ${KESTRUN_RESOURCES_SRC}/${_gif}.frames/*.svg)
  list(SORT _frames)
  set(_delay 10)
  if(EXISTS ${KESTRUN_RESOURCES_SRC}/${_gif}.frames/delay)
    file(STRINGS ${KESTRUN_RESOURCES_SRC}/${_gif}.frames/delay _delay LIMIT_COUNT 1)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${KESTRUN_RESOURCES_SRC}/${_gif}.frames/delay)
  endif()
  set(_frame_dir ${CMAKE_BINARY_DIR}/resources_frames/${_gif})
  set(_frame_pngs "")
  set(_render "")
  foreach(_f ${_frames})
    get_filename_component(_fn ${_f} NAME_WE)
    list(APPEND _frame_pngs ${_frame_dir}/${_fn}.png)
    list(APPEND _render COMMAND ${KESTRUN_RSVG_CONVERT} -o ${_frame_dir}/${_fn}.png ${_f})
  endforeach()
  set(_out_rel resources/${_gif}.gif)
  set(_out ${KESTRUN_RESOURCES_STAGE}/${_out_rel})
  get_filename_component(_out_dir ${_out} DIRECTORY)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_frame_dir} ${_out_dir}
    ${_render}
    COMMAND ${KESTRUN_IM_CONVERT} -dispose background -delay ${_delay} -loop 0 ${_frame_pngs} ${_out}
    DEPENDS ${_frames} COMMENT "Animating ${_gif}.gif" VERBATIM)
  list(APPEND _stage_outputs ${_out})
  list(APPEND _zip_entries ${_out_rel})
endforeach()

# The archive lists exactly the staged files of this configuration, so a picture whose source
# was deleted never lingers in it.
add_custom_command(OUTPUT ${KESTRUN_RESOURCES_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRUN_BIN_DIR}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${KESTRUN_RESOURCES_ZIP}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${KESTRUN_RESOURCES_ZIP} --format=zip ${_zip_entries}
  WORKING_DIRECTORY ${KESTRUN_RESOURCES_STAGE}
  DEPENDS ${_stage_outputs} COMMENT "Zipping the skin archive" VERBATIM)

add_custom_command(OUTPUT ${KESTRUN_PRIVATE_FONT}
  COMMAND ${CMAKE_COMMAND} -E copy ${KESTRUN_ROBOTO_CONDENSED} ${KESTRUN_PRIVATE_FONT}
  DEPENDS ${KESTRUN_ROBOTO_CONDENSED} VERBATIM)

# Packaged fonts only: the UI face (WenQuanYi Micro Hei, which also covers Latin text). The
# private figure font is deliberately absent, so it is found only once the client has loaded it.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fonts/cache)
file(WRITE ${KESTRUN_FONTS_CONF}.in [=[<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<!-- Fonts of the client's tests and tools: packaged fonts only (see cmake/KestrunResources.cmake). -->
<fontconfig>
  <dir>@KESTRUN_UI_FONT_DIR@</dir>
  <cachedir>@CMAKE_BINARY_DIR@/fonts/cache</cachedir>
  <alias binding="same"><family>sans-serif</family><prefer><family>WenQuanYi Micro Hei</family></prefer></alias>
  <alias binding="same"><family>serif</family><prefer><family>WenQuanYi Micro Hei</family></prefer></alias>
  <alias binding="same"><family>monospace</family><prefer><family>WenQuanYi Micro Hei Mono</family></prefer></alias>
  <alias binding="same"><family>system</family><prefer><family>WenQuanYi Micro Hei</family></prefer></alias>
  <!-- A face that is not installed falls back to the UI face, whatever else is loaded. -->
  <match target="pattern"><edit name="family" mode="append_last"><string>WenQuanYi Micro Hei</string></edit></match>
  <config><rescan><int>0</int></rescan></config>
</fontconfig>
]=])
configure_file(${KESTRUN_FONTS_CONF}.in ${KESTRUN_FONTS_CONF} @ONLY)

add_custom_target(kestrun_resources ALL
  DEPENDS ${KESTRUN_RESOURCES_ZIP} ${_icon_outputs} ${KESTRUN_PRIVATE_FONT})

set(KESTRUN_ICON_107 ${KESTRUN_ICONS_DIR}/107.png)
set(KESTRUN_ICON_108 ${KESTRUN_ICONS_DIR}/108.png)

# kestrun_link_resources(<target> [THEME <zip>])
# Links the skin archive (resource "THEME" 110) and the icons 107 and 108 (RT_GROUP_ICON, PNG)
# into <target> through a generated source whose assembly pulls the files in with .incbin.
# THEME replaces the archive (tests link small archives of their own).
function(kestrun_link_resources target)
  cmake_parse_arguments(KR "" "THEME" "" ${ARGN})
  if(NOT KR_THEME)
    set(KR_THEME ${KESTRUN_RESOURCES_ZIP})
  endif()
  set(_gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  set(_entries "")
  set(_asm "")
  set(_decl "")
  set(_files "")
  set(_i 0)
  foreach(_res "THEME|110|${KR_THEME}" "#14|107|${KESTRUN_ICON_107}" "#14|108|${KESTRUN_ICON_108}")
    string(REPLACE "|" ";" _parts "${_res}")
    list(GET _parts 0 _type)
    list(GET _parts 1 _id)
    list(GET _parts 2 _file)
    set(_sym kestrun_res_${target}_${_i})
    string(MAKE_C_IDENTIFIER ${_sym} _sym)
    string(APPEND _asm "    \".section .rodata.${_sym},\\\"a\\\"\\n\"\n"
                       "    \".balign 16\\n\"\n"
                       "    \".globl ${_sym}\\n.hidden ${_sym}\\n${_sym}:\\n\"\n"
                       "    \".incbin \\\"${_file}\\\"\\n\"\n"
                       "    \".globl ${_sym}_end\\n.hidden ${_sym}_end\\n${_sym}_end:\\n\"\n"
                       "    \".byte 0\\n\"\n"
                       "    \".previous\\n\"\n")
    string(APPEND _decl "extern \"C\" const unsigned char ${_sym}[];\nextern \"C\" const unsigned char ${_sym}_end[];\n")
    if(_type MATCHES "^#([0-9]+)$")
      string(APPEND _entries "    {nullptr, ${CMAKE_MATCH_1}, ${_id}, ${_sym}, ${_sym}_end},\n")
    else()
      string(APPEND _entries "    {L\"${_type}\", 0, ${_id}, ${_sym}, ${_sym}_end},\n")
    endif()
    list(APPEND _files ${_file})
    math(EXPR _i "${_i} + 1")
  endforeach()
  file(GENERATE OUTPUT ${_gen} CONTENT
"// Generated by kestrun_link_resources: the resources of ${target}.
#include \"win32/resource_table.h\"

__asm__(
${_asm});

${_decl}
// Read by platform/win32 through the section's __start_/__stop_ symbols.
__attribute__((used, section(\"kestrun_rsrc\"))) static const win32::ResourceEntry
    kestrun_resources_of_target[] = {
${_entries}};
")
  target_sources(${target} PRIVATE ${_gen})
  set_source_files_properties(${_gen} PROPERTIES OBJECT_DEPENDS "${_files}")
  target_link_libraries(${target} PRIVATE platform_win32)
  add_dependencies(${target} kestrun_resources)
endfunction()
