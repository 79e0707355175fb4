# cmake -DSRC=<web folder> -DDST=<folder> -P copy_pages.cmake
# Makes DST an exact copy of the pages in SRC, leaving out the page tests.
file(REMOVE_RECURSE "${DST}")
file(GLOB_RECURSE pages RELATIVE "${SRC}" "${SRC}/*")
foreach(page IN LISTS pages)
  if(page MATCHES "^tests/")
    continue()
  endif()
  get_filename_component(dir "${DST}/${page}" DIRECTORY)
  file(COPY "${SRC}/${page}" DESTINATION "${dir}")
endforeach()
