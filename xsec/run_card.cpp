#include "xsec/run_card.h"

namespace pi0 {

// One read per value: whatever else stands on a record is skipped. The
// first read that fails ends the card.
Expected<RunCard> read_run_card(InputChannel& in) {
  RunCard card;
  for (int32_t* value : {&card.NEVENT, &card.IPROC, &card.ITARGET}) {
    if (Status read = read_integer(in, *value); !read) return read.failure();
  }
  for (double* value : {&card.TETA, &card.XMIN, &card.DX}) {
    if (Status read = read_double(in, *value); !read) return read.failure();
  }
  return card;
}

}  // namespace pi0
