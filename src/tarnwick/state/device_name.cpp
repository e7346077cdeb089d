/*
 * Derives a default name from a device's serial, a six-character word, a dash and three octal
 * digits, without keeping any state, so a serial gives the same name each time. The words are
 * packed into 32-bit numbers at compile time, and the naming function unpacks the chosen one with
 * the same 5-bit layout, so the two sides must change together. Word and digits each come from 8
 * bits of a hash, which allows at most 65536 names; two serials can therefore share one.
 */
#include "tarnwick/state/device_name.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::state {

namespace {

// Six character codes of 5 bits, the first in bits 25 to 29: 0 to 25 are A to Z, 26 to 31 a
// space.
// A word of any other length or with another character does not compile.
consteval std::uint32_t pack(std::string_view word) {
  if (word.size() != 6) throw "a word has six characters";
  std::uint32_t packed = 0;
  for (char c : word) {
    if (c != ' ' && (c < 'A' || c > 'Z')) throw "a word is made of A to Z and the space";
    // For "CA" the value is 2 << 5 | 0 = 64. Each further character shifts C up by another 5 bits,
    // so it ends at bit 25 and the top two bits stay zero.
    packed = packed << 5 | (c == ' ' ? 26u : static_cast<std::uint32_t>(c - 'A'));
  }
  return packed;
}

// N is deduced from the word list, so the length of the result follows the list.
template <std::size_t N>
consteval std::array<std::uint32_t, N> pack_all(const std::string_view (&words)[N]) {
  std::array<std::uint32_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = pack(words[i]);
  return out;
}

// The hash picks a word by its position, so reordering or replacing entries changes the default
// names of the serials that land on them. Shorter words are padded at the end, and the padding
// stays in the name, as in "AMBER -012".
constexpr std::string_view WORDS[] = {
    "ALPINE", "AMBER ", "ANCHOR", "ANTLER", "ARBOR ", "ARCTIC", "ASPEN ", "ATLAS ", "AURORA",
    "AUTUMN", "AVOCET", "BADGER", "BAMBOO", "BANNER", "BARLEY", "BASALT", "BASKET", "BEACON",
    "BEAVER", "BEETLE", "BIRCH ", "BISON ", "BLAZE ", "BONSAI", "BREEZE", "BRIDGE", "BRONZE",
    "BRUSH ", "BUCKLE", "BUNKER", "BURROW", "BUTTON", "CACTUS", "CANARY", "CANDLE", "CANOPY",
    "CANYON", "CARBON", "CASTLE", "CEDAR ", "CELLAR", "CINDER", "CIRCUS", "CITRUS", "CLOVER",
    "COBALT", "COMET ", "COPPER", "CORAL ", "CORNER", "COSMOS", "COTTON", "COUGAR", "CRANE ",
    "CRATER", "CRAYON", "CURLEW", "DAHLIA", "DAMSON", "DELTA ", "DESERT", "DINGO ", "DOLMEN",
    "DRAGON", "DRIFT ", "EAGLE ", "EASEL ", "EMBER ", "ENGINE", "ENIGMA", "ERMINE", "FABLE ",
    "FALCON", "FATHOM", "FENNEL", "FERN  ", "FERRET", "FIBER ", "FJORD ", "FLINT ", "FLORA ",
    "FOREST", "FOSSIL", "FROST ", "FUNGUS", "GALAXY", "GARDEN", "GARNET", "GAZEBO", "GECKO ",
    "GEYSER", "GINGER", "GLIDER", "GOBLET", "GOPHER", "GRAPE ", "GRAVEL", "GROTTO", "HAMLET",
    "HARBOR", "HAZEL ", "HELIUM", "HERMIT", "HERON ", "HOLLOW", "HOOPOE", "HORNET", "HUSKY ",
    "IGLOO ", "INDIGO", "ISLAND", "IVORY ", "JACKAL", "JASPER", "JIGSAW", "JUMBLE", "JUNGLE",
    "KERNEL", "KETTLE", "LAGOON", "LARCH ", "LAUNCH", "LAUREL", "LEDGER", "LEMON ", "LICHEN",
    "LILAC ", "LINDEN", "LIZARD", "LOCKET", "LOTUS ", "LUPINE", "MAGNET", "MAGPIE", "MANGO ",
    "MANTIS", "MAPLE ", "MARBLE", "MARLIN", "MARMOT", "MEADOW", "MEDLAR", "MERLIN", "METEOR",
    "MINNOW", "MIRROR", "MOHAIR", "MORSEL", "MOSAIC", "MUFFIN", "MUSKET", "NEBULA", "NECTAR",
    "NETTLE", "NICKEL", "NIMBUS", "NUTMEG", "OASIS ", "OCEAN ", "OCELOT", "OCTAVE", "OPAL  ",
    "ORBIT ", "ORCHID", "OSPREY", "OTTER ", "OXBOW ", "PADDLE", "PAGODA", "PAPAYA", "PARCEL",
    "PARROT", "PEBBLE", "PENCIL", "PEPPER", "PEWTER", "PHOTON", "PILLAR", "PIXEL ", "PLANET",
    "PLOVER", "POPLAR", "POPPY ", "PRISM ", "PUFFIN", "PUMICE", "QUARTZ", "QUASAR", "QUILL ",
    "QUINCE", "RABBIT", "RADISH", "RAPTOR", "RAVEN ", "RIBBON", "RIPPLE", "ROCKET", "RUBY  ",
    "RUSSET", "SADDLE", "SALMON", "SATURN", "SCARAB", "SCONCE", "SEQUIN", "SHADOW", "SHALE ",
    "SHERPA", "SIERRA", "SILVER", "SIPHON", "SLATE ", "SORREL", "SPARK ", "SPHINX", "SPRUCE",
    "SQUALL", "STONE ", "SUMMIT", "SUNDEW", "TALON ", "TANGLE", "TAPIR ", "TEAPOT", "TEMPLE",
    "THORN ", "THRUSH", "THYME ", "TIMBER", "TOFFEE", "TOPAZ ", "TOUCAN", "TROPIC", "TULIP ",
    "TUNDRA", "TURNIP", "UMBER ", "URCHIN", "VALLEY", "VELVET", "VERVET", "VIOLET", "VORTEX",
    "VOYAGE", "WAFFLE", "WALNUT", "WALRUS", "WATTLE", "WILLOW", "WINTER", "WIZARD", "WOMBAT",
    "YARROW", "ZENITH", "ZEPHYR", "ZINNIA",
};

}  // namespace

// The fixed size makes a list of any length but 256 fail to compile, which keeps the 8-bit index
// below within bounds.
constexpr std::array<std::uint32_t, 256> DEVICE_NAME_WORDS = pack_all(WORDS);

std::string default_device_name(std::uint64_t serial) {
  std::uint32_t h = 0x811c9dc5;
  // This is 32-bit FNV-1a over the eight bytes of the serial. Shifting takes the lowest byte first
  // whatever the machine's byte order, and the unsigned product wraps modulo 2^32.
  for (int i = 0; i < 8; ++i) h = (h ^ static_cast<std::uint8_t>(serial >> (8 * i))) * 0x1000193;
  // Only the low 16 bits are used below, so the upper half is folded into them first.
  h ^= h >> 16;
  const std::uint32_t word = DEVICE_NAME_WORDS[h & 0xFF];
  const std::uint32_t b = (h >> 8) & 0xFF;
  // Filled with dashes, of which only the one at index 6 is left by the writes below.
  std::string name(10, '-');
  for (int i = 0; i < 6; ++i) {
    // Undoes pack: i = 0 shifts by 25 for the first character and i = 5 by 0 for the last.
    const std::uint32_t code = (word >> (25 - 5 * i)) & 0x1F;
    name[i] = code < 26 ? static_cast<char>('A' + code) : ' ';
  }
  static constexpr char DIGITS[] = "01234567";
  // Writes b in octal: 200 gives 3, 1 and 0, so "310". As b has 8 bits, the first digit is at most
  // 3 and the range is 000 to 377.
  name[7] = DIGITS[b >> 6];
  name[8] = DIGITS[(b >> 3) & 7];
  name[9] = DIGITS[b & 7];
  return name;
}

}  // namespace tarnwick::state
