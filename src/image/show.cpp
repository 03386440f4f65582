#include "image/show.hpp"

#include <opencv2/highgui.hpp>
#include <stdexcept>

#include "image/convert.hpp"
#include "image/display.hpp"

namespace orvandel::image {

void show_gray(tensor::Tensor<float> t, const std::string& title, int delay_ms) {
    if (const std::string why = display_problem(); !why.empty())
        throw std::runtime_error("imshow: no usable display: " + why);
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
    {
        const cv::Mat mat = tensor2mat(t);
        cv::imshow(title, mat);
    }
    cv::waitKey(delay_ms);
}

}  // namespace orvandel::image
