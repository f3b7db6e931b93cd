# Writes the product of the memory limit test into the folder PRODUCT:
#   cmake -DPRODUCT=<folder> -P makeproduct.cmake
# The two files the packer requires, a text of 96 MiB (a solid block of its own, larger
# than the malloc arena glibc gives a thread) and two of 16 MiB. Repeated lines pack to a
# few KB, so the installer stays small and the packer fast.
file(REMOVE_RECURSE "${PRODUCT}")
foreach(name tolva.exe Uninstall.exe)
    file(WRITE "${PRODUCT}/${name}" "${name}\n")
endforeach()

function(write_text name mebibytes)
    # 64-byte lines, 16384 of them to a MiB.
    string(SUBSTRING "${name}: one line of the memory limit test's product${_pad}" 0 63 line)
    string(REPEAT "${line}\n" 16384 mebibyte)
    file(WRITE "${PRODUCT}/${name}.part" "")
    foreach(i RANGE 1 ${mebibytes})
        file(APPEND "${PRODUCT}/${name}.part" "${mebibyte}")
    endforeach()
    file(RENAME "${PRODUCT}/${name}.part" "${PRODUCT}/${name}")
endfunction()

string(REPEAT "." 64 _pad)
write_text(big.txt 96)
write_text(small1.txt 16)
write_text(small2.txt 16)
