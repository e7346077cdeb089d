/*
 * Defines the transaction's member-wise moves and destructor out of line.
 */
#include "tundle/tx/write/single_writer.h"

namespace tundle::tx::write::single_writer {

WriteTransaction::WriteTransaction(WriteTransaction&&) noexcept = default;
// Assigns inner_ before lock_, whose assignment unlocks any mutex the target still held.
WriteTransaction& WriteTransaction::operator=(WriteTransaction&&) noexcept = default;
WriteTransaction::~WriteTransaction() = default;

}  // namespace tundle::tx::write::single_writer
