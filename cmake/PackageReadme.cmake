# The README.md the Windows zip carries: the source tree's, with its links made
# to work in the zip. WINDOWS.md lies beside it there; the other documents it
# links are not in the zip, so each such link becomes words naming the file's
# place in the source tree. Run at configure time by Windows.cmake, and by the
# link check (cmake -DVSA_README_IN=... -DVSA_README_OUT=... -P PackageReadme.cmake).
file(READ ${VSA_README_IN} vsa_readme)
string(REPLACE "](cmake/WINDOWS.md" "](WINDOWS.md" vsa_readme "${vsa_readme}")
string(REPLACE "[cmake/WINDOWS.md](WINDOWS.md" "[WINDOWS.md](WINDOWS.md" vsa_readme "${vsa_readme}")
# Any other relative link: a target with no scheme that names a folder.
set(vsa_link_re "\\[([^]\n]*)\\]\\(([^):#\n]+/[^)#\n]*)(#[^)\n]*)?\\)")
string(REGEX MATCHALL "${vsa_link_re}" vsa_links "${vsa_readme}")
foreach(vsa_link IN LISTS vsa_links)
    string(REGEX REPLACE "${vsa_link_re}" "\\1" vsa_text "${vsa_link}")
    string(REGEX REPLACE "${vsa_link_re}" "\\2" vsa_path "${vsa_link}")
    if(vsa_text STREQUAL vsa_path)
        set(vsa_words "`${vsa_path}` in the source tree")
    else()
        set(vsa_words "${vsa_text} (`${vsa_path}` in the source tree)")
    endif()
    string(REPLACE "${vsa_link}" "${vsa_words}" vsa_readme "${vsa_readme}")
endforeach()
file(WRITE ${VSA_README_OUT} "${vsa_readme}")
