# The images and flash checks the fault campaigns share; sourced, not run.
# shellcheck shell=bash

# A small application image for model 7051 revision 1: the entry jump, the
# identity bytes, then `size` bytes of rows with no erased (0xFF) byte, in
# 16-byte rows, so that the simulator's flash dump lists exactly these rows.
# With `changed` (addresses, blank-separated), those bytes differ from the salt's.
make_hex() {  # file size salt [changed]
  local file=$1 size=$2 salt=$3 changed=" ${4:-} " address=0x600 end i sum line byte hex
  end=$((0x600 + size))
  {
    echo ":020000040000FA"
    while [ $((address)) -lt $end ]; do
      local bytes=()
      for ((i = 0; i < 16; i++)); do
        byte=$(((address + i) * 7 + salt & 0xFF))
        [[ $changed == *" $((address + i)) "* ]] && byte=$((byte ^ 0x5A))
        [ $byte -eq 255 ] && byte=254
        bytes+=($byte)
      done
      if [ $((address)) -eq $((0x600)) ]; then
        bytes=(0xEF 0x10 0xF0 0x00 51 1 9 0 "${bytes[@]:8}")
      fi
      sum=$((16 + (address >> 8) + (address & 0xFF)))
      printf -v line ':10%04X00' $((address))
      for b in "${bytes[@]}"; do
        sum=$((sum + b))
        printf -v hex '%02X' $((b))
        line+=$hex
      done
      printf '%s%02X\n' "$line" $(((256 - (sum & 0xFF)) & 0xFF))
      address=$((address + 16))
    done
    echo ":00000001FF"
  } >"$file"
}

# The application rows (0x600 up) of a HEX file, as the simulator writes them.
app_rows() {
  awk '/^:10/ { $0 = toupper($0); if (substr($0, 8, 2) == "00" && substr($0, 4, 4) >= "0600") print }' "$1" | sort
}

# True when the flash dump leaves the bootloader in control: no row at 0x600,
# or one whose first four bytes (the entry jump) are erased.
entry_erased() {
  ! grep -qi '^:100600' "$1" || grep -qi '^:10060000FFFFFFFF' "$1"
}

