#include "image/show.hpp"

#include <opencv2/highgui.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "image/detail/convert.hpp"
#include "image/detail/display.hpp"
#include "image/detail/loaded_library.hpp"

namespace orvandel::image {

namespace {

// highgui, and the window system it brings (Qt, OpenGL, fonts), is loaded
// when the first window is asked for: forty libraries and a dozen
// milliseconds of every process's start, which only imshow needs.
struct highgui_api {
    using named_window_fn = void (*)(const std::string&, int);
    using show_fn = void (*)(const std::string&, const cv::_InputArray&);
    using wait_key_fn = int (*)(int);
    named_window_fn named_window = nullptr;
    show_fn show = nullptr;
    wait_key_fn wait_key = nullptr;
    std::string load_error;

    // Names in an unevaluated context: the header's types, with no link to the library.
    static_assert(std::is_same_v<decltype(static_cast<named_window_fn>(&cv::namedWindow)), named_window_fn>);
    static_assert(std::is_same_v<decltype(static_cast<show_fn>(&cv::imshow)), show_fn>);
    static_assert(std::is_same_v<decltype(static_cast<wait_key_fn>(&cv::waitKey)), wait_key_fn>);

    highgui_api() {
        detail::loaded_library lib(ORVANDEL_HIGHGUI_SONAME);
        named_window = lib.function<named_window_fn>(
            "_ZN2cv11namedWindowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
        show = lib.function<show_fn>(
            "_ZN2cv6imshowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayE");
        wait_key = lib.function<wait_key_fn>("_ZN2cv7waitKeyEi");
        load_error = lib.error();
    }
};

const highgui_api& highgui() {
    static const highgui_api api;
    if (!api.load_error.empty()) throw std::runtime_error("imshow: cannot load OpenCV's highgui: " + api.load_error);
    return api;
}

}  // namespace

void show_gray(const tensor::Tensor<float>& t, const std::string& title, int delay_ms) {
    const highgui_api& gui = highgui();
    if (const std::string why = detail::display_problem(); !why.empty())
        throw std::runtime_error("imshow: no usable display: " + why);
    gui.named_window(title, cv::WINDOW_AUTOSIZE);
    {
        const cv::Mat mat = detail::tensor2mat(t);
        gui.show(title, mat);
    }
    gui.wait_key(delay_ms);
}

}  // namespace orvandel::image
