/*
 * Checks for a usable display before touching any window, then shows a float tensor under the
 * given title and waits for a key.
 */
#include "image/show.hpp"

#include <opencv2/highgui.hpp>
#include <stdexcept>

#include "image/detail/convert.hpp"
#include "image/detail/display.hpp"

namespace orvandel::image {

void show_gray(const tensor::Tensor<float>& t, const std::string& title, int delay_ms) {
    if (const std::string why = detail::display_problem(); !why.empty())
        throw std::runtime_error("imshow: no usable display: " + why);
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
    {
        const cv::Mat mat = detail::tensor2mat(t);
        cv::imshow(title, mat);
    }
    // The window is painted only while this call handles events; zero waits indefinitely.
    cv::waitKey(delay_ms);
}

}  // namespace orvandel::image
