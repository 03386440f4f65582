/*
 * Resolves OpenCV's imread, imdecode and imencode at run time and hands them out as one table of
 * function pointers. The first call of codecs() opens the library and looks up the names; later
 * calls reuse that outcome.
 */
#include "image/detail/codecs.hpp"

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>
#include <type_traits>

#include "image/detail/loaded_library.hpp"

namespace orvandel::image::detail {

namespace {

// Names in an unevaluated context: the header's types, with no link to the library.
static_assert(std::is_same_v<decltype(static_cast<codecs_api::imread_fn>(&cv::imread)), codecs_api::imread_fn>);
static_assert(std::is_same_v<decltype(static_cast<codecs_api::imdecode_fn>(&cv::imdecode)), codecs_api::imdecode_fn>);
static_assert(std::is_same_v<decltype(static_cast<codecs_api::imencode_fn>(&cv::imencode)), codecs_api::imencode_fn>);

struct loaded_codecs {
    codecs_api api;
    std::string error;

    loaded_codecs() {
        loaded_library lib(ORVANDEL_IMGCODECS_SONAME);
        api.imread = lib.function<codecs_api::imread_fn>(
            "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
        api.imdecode = lib.function<codecs_api::imdecode_fn>("_ZN2cv8imdecodeERKNS_11_InputArrayEi");
        api.imencode = lib.function<codecs_api::imencode_fn>(
            "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_"
            "InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE");
        // The text is copied because lib ends with this constructor; loaded_library never closes
        // its handle, so the pointers stay valid.
        error = lib.error();
    }
};

}  // namespace

const codecs_api& codecs() {
    static const loaded_codecs loaded;
    // A failed load is kept too: each later call throws the same text without trying again.
    if (!loaded.error.empty()) throw std::runtime_error("cannot load OpenCV's image codecs: " + loaded.error);
    return loaded.api;
}

}  // namespace orvandel::image::detail
