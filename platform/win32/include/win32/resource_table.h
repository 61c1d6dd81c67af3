// The table of resources linked into a program by kestrun_link_resources (CMake): one entry
// per resource, placed in the ELF section "kestrun_rsrc", which resource.cpp walks between the
// linker's __start_kestrun_rsrc and __stop_kestrun_rsrc. Only the generated source and the
// layer use this header; code calls FindResourceW and friends (win32/resource.h).
#pragma once

namespace win32 {

struct ResourceEntry {
  const wchar_t* type_name;     // named type ("THEME"), or null for a numbered one
  unsigned type_id;             // numbered type (RT_GROUP_ICON = 14) when type_name is null
  unsigned id;                  // resource id
  const unsigned char* begin;   // the bytes, as linked
  const unsigned char* end;
};

}  // namespace win32
