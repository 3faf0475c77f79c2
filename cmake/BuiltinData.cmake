# Compiles the readable song and preset sources in data/ into the built-in data.
set(DATA_OUT ${CMAKE_BINARY_DIR}/data)
file(MAKE_DIRECTORY ${DATA_OUT})

add_custom_command(
  OUTPUT ${DATA_OUT}/song.bin
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/songc.py ${CMAKE_SOURCE_DIR}/data/song.txt ${DATA_OUT}/song.bin
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/songc.py ${CMAKE_SOURCE_DIR}/data/song.txt
  COMMENT "Compiling the song")
add_custom_command(
  OUTPUT ${DATA_OUT}/presets.bin
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/presetc.py ${CMAKE_SOURCE_DIR}/data/presets.tsv ${DATA_OUT}/presets.bin
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/presetc.py ${CMAKE_SOURCE_DIR}/data/presets.tsv
  COMMENT "Compiling the presets")
foreach(item song:builtinSongImage presets:builtinPresetTable)
  string(REPLACE ":" ";" pair ${item})
  list(GET pair 0 file)
  list(GET pair 1 symbol)
  add_custom_command(
    OUTPUT ${DATA_OUT}/${file}_data.cpp
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/embed.py ${DATA_OUT}/${file}.bin ${symbol} ${DATA_OUT}/${file}_data.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed.py ${DATA_OUT}/${file}.bin)
endforeach()
# The player's piece data area (src/app/piece_area.h): the built-in song, presets and
# title, with room to spare for the pieces songtool packs into a built player.
set(SONG_PIECE_CAPACITY 65536 CACHE STRING "Bytes a player's piece data area holds (song image, presets, title)")
set(SONG_PIECE_TITLE "Lanterns over the Water")
function(song_piece_area output song presets title)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/piece_area.py ${song} ${presets} ${title}
            ${SONG_PIECE_CAPACITY} ${output}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/piece_area.py ${song} ${presets})
endfunction()
song_piece_area(${DATA_OUT}/piece_data.cpp ${DATA_OUT}/song.bin ${DATA_OUT}/presets.bin "${SONG_PIECE_TITLE}")
add_library(builtindata STATIC ${DATA_OUT}/song_data.cpp ${DATA_OUT}/presets_data.cpp ${DATA_OUT}/piece_data.cpp)
