/*
 * Builds the shared function map on the first call by letting each function group add its entries
 * to one map; later calls return that same object.
 */
#include "platform/tmpl/funcs/sprig.h"

#include "platform/tmpl/funcs/sprig_internal.h"

namespace zarn::tmpl {

const FuncMap& SprigFuncs() {
  static const FuncMap funcs = [] {
    FuncMap m;
    funcs::AddStringFuncs(m);
    funcs::AddMathFuncs(m);
    funcs::AddListFuncs(m);
    funcs::AddDictFuncs(m);
    funcs::AddDefaultsFuncs(m);
    funcs::AddEncodingFuncs(m);
    funcs::AddRegexFuncs(m);
    funcs::AddDateFuncs(m);
    funcs::AddCryptoFuncs(m);
    funcs::AddSemverFuncs(m);
    return m;
  }();
  return funcs;
}

}  // namespace zarn::tmpl
