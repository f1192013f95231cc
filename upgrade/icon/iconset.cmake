# Lays out the PNGs drawn by velmor_make_icon --hicolor as the .iconset
# folder that macOS's iconutil turns into the bundle's .icns.
#   cmake -DSOURCE=DIR -DNAME=NAME -DICONSET=OUT.iconset -P iconset.cmake
file(REMOVE_RECURSE ${ICONSET})
file(MAKE_DIRECTORY ${ICONSET})
foreach(size 16 32 128 256 512)
  math(EXPR double "${size} * 2")
  file(COPY_FILE ${SOURCE}/${size}x${size}/apps/${NAME}.png ${ICONSET}/icon_${size}x${size}.png)
  file(COPY_FILE ${SOURCE}/${double}x${double}/apps/${NAME}.png ${ICONSET}/icon_${size}x${size}@2x.png)
endforeach()
