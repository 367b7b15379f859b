// Integrity and scrambling primitives the file formats and the device protocol rest on.
#pragma once
#include <cstddef>
#include <cstdint>

// MSB-first CRC-32 with polynomial 0x04C10DB7, initial value 0 and no final XOR (loader/IDBlock).
uint32_t Crc32Boot(const void *data, size_t length);
// zlib CRC-32; continue from the previous result, start with 0.
uint32_t Crc32Update(uint32_t previous, const void *data, size_t length);
uint16_t Crc16Xmodem(const void *data, size_t length);
uint16_t Crc16CcittFalse(const void *data, size_t length);
// RC4 with the fixed key; every call starts a fresh key stream, so a second call undoes the first.
void Rc4Scramble(void *buffer, size_t length);

// BCH over GF(2^13), 8-bit correction, 515 data bytes plus 13 parity bytes per raw NAND sector.
inline constexpr size_t BCH_DATA_BYTES = 515;
inline constexpr size_t BCH_PARITY_BYTES = 13;
inline constexpr size_t BCH_SECTOR_BYTES = BCH_DATA_BYTES + BCH_PARITY_BYTES;
// Builds the field tables and the generator once; BchEncode needs it to have run.
void BchInit();
void BchEncode(const uint8_t *source515, uint8_t *destination528);
