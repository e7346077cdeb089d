#include "tundle/journal/journal.h"

namespace tundle::journal {

Journal::~Journal() { (void)flush(); }

}  // namespace tundle::journal
