/*
 * Checks the principal-axis helpers that find a cloud's axes, rotate it into them and rotate it
 * back. PCAcalc gives a rotation, Transformation applies it to the cloud in place and returns the
 * centroid, and TransformBack needs that same rotation and centroid to undo it. formRemovalPlane
 * is run on a plane whose distance from the origin is known, and Inverse2 on both a rotation and a
 * general matrix.
 */
#include <cmath>
#include <string>

#include <pcl/exceptions.h>
#include <gtest/gtest.h>

#include "kelvora/conditioning.h"
#include "support/fixtures.h"

namespace {

// A wavy patch tilted about both in-plane axes and offset from the origin.
PointCloudPtr tiltedPatch() {
  PointCloudPtr cloud = fixtures::scatteredSurface(
      30, 20, 0.001, [](double x, double y) { return 0.0001 * std::sin(400.0 * x + 200.0 * y); },
      0.4);
  for (auto& p : cloud->points) {
    // This must come before the shift of z: done after it, each y would also gain 0.3 * 0.02 =
    // 0.006.
    p.y += 0.3f * p.z;
    p.z += 0.02f;
    p.rgba = 0xff123456u;
  }
  return cloud;
}

TEST(PrincipalFrame, ThirdAxisIsTheCrossProductOfTheFirstTwo) {
  const Eigen::Matrix3f axes = PCAcalc(tiltedPatch());
  const Eigen::Vector3f cross = axes.col(0).cross(axes.col(1));
  EXPECT_TRUE(axes.col(2).isApprox(cross, 1e-6f));
  // Determinant +1 rules out a mirrored frame; -1 would flip the cloud's handedness.
  EXPECT_NEAR(axes.determinant(), 1.0f, 1e-5f);
}

TEST(PrincipalFrame, FewerThanThreePointsRaisePclsText) {
  PointCloudPtr cloud(new PointCloud);
  cloud->push_back(fixtures::makePoint(0, 0, 0));
  cloud->push_back(fixtures::makePoint(1, 0, 0));
  try {
    PCAcalc(cloud);
    FAIL() << "expected an exception";
  } catch (const pcl::PCLException& error) {
    EXPECT_NE(std::string(error.what()).find("[pcl::PCA::initCompute] number of points < 3"),
              std::string::npos);
  }
}

TEST(PrincipalFrame, TransformBackRestoresTheCloud) {
  PointCloudPtr cloud = tiltedPatch();
  // A copy by value, since Transformation changes the points behind the pointer.
  const PointCloud original = *cloud;
  const Eigen::Matrix3f rotation = PCAcalc(cloud);
  const Eigen::Vector4f centroid = Transformation(cloud, rotation);

  double meanZ = 0.0;
  for (const auto& p : cloud->points) meanZ += p.z;
  EXPECT_NEAR(meanZ / cloud->size(), 0.0, 1e-7);
  EXPECT_NE(centroid.z(), 0.0f);  // the pre-shift mean height is returned
  EXPECT_EQ(centroid.w(), 1.0f);

  TransformBack(cloud, rotation, centroid);
  for (std::size_t k = 0; k < cloud->size(); ++k) {
    EXPECT_NEAR(cloud->points[k].x, original.points[k].x, 1e-6f);
    EXPECT_NEAR(cloud->points[k].y, original.points[k].y, 1e-6f);
    EXPECT_NEAR(cloud->points[k].z, original.points[k].z, 1e-6f);
    EXPECT_EQ(cloud->points[k].rgba, original.points[k].rgba);
  }
}

TEST(PrincipalFrame, FormRemovalLevelsATiltedPlane) {
  // The plane z = 0.5 x + 0.2 y + 0.01 lies 0.01 / |(-0.5, -0.2, 1)| from the origin.
  PointCloudPtr cloud = fixtures::tiltedPlaneGrid(15, 12, 0.001, 0.5, 0.2, 0.01);
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  ::testing::internal::CaptureStdout();
  formRemovalPlane(cloud);
  const std::string output = ::testing::internal::GetCapturedStdout();
  const double distance = 0.01 / std::sqrt(0.25 + 0.04 + 1.0);
  // A rotation about the origin keeps the plane's distance from it, so z settles near 0.0088
  // rather than 0. The sign depends on which way the third axis points, hence fabs.
  for (const auto& p : cloud->points) EXPECT_NEAR(std::fabs(p.z), distance, 2e-6);
  EXPECT_EQ(output,
            "formRemoval start size: 180\nPCAcalc start\nPCAcalc end\ntransformPc start \n"
            "transformPc end \nformRemoval end \n");
}

TEST(PrincipalFrame, Inverse2OfARotationIsItsTranspose) {
  EXPECT_TRUE(Inverse2(Eigen::Matrix3f::Identity()).isIdentity());
  const Eigen::Matrix3f rotation =
      (Eigen::AngleAxisf(0.3f, Eigen::Vector3f(1, 2, 3).normalized())).toRotationMatrix();
  EXPECT_TRUE(Inverse2(rotation).isApprox(rotation.transpose(), 1e-6f));
  Eigen::Matrix3f general;
  // Symmetric with determinant 18 but not orthogonal, so returning the transpose would fail here.
  general << 2, 1, 0, 1, 3, 1, 0, 1, 4;
  EXPECT_TRUE((Inverse2(general) * general).isIdentity(1e-6f));
}

}  // namespace
