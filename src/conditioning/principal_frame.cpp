/*
 * Turns a cloud into the frame of its principal axes and back again. principalAxes gives a matrix
 * whose columns are the axes, and its transpose, applied to the points in place, yields their
 * coordinates along those axes. levelInPrincipalFrame stops after that rotation, while
 * rotateAndZeroMeanHeight also shifts the mean height to zero and returns the centroid. The caller
 * must keep both rotation and centroid, because undoRotateAndZeroMeanHeight needs the same pair to
 * restore the cloud.
 */
#include <ostream>

#include <pcl/common/centroid.h>
#include <pcl/common/pca.h>
#include <pcl/common/transforms.h>

#include "common/progress.h"
#include "conditioning/conditioning_steps.h"
#include "kelvora/conditioning.h"

namespace {

Eigen::Matrix4f homogeneous(const Eigen::Matrix3f& block) {
  Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
  m.topLeftCorner<3, 3>() = block;
  return m;
}

// The offset sits in the fourth column, so it acts through the homogeneous 1 of each point: with
// dz = -2.5 a height of 4.0 becomes 1.5, and x and y stay put.
void translateZ(PointCloud& cloud, float dz) {
  Eigen::Matrix4f shift = Eigen::Matrix4f::Identity();
  shift(2, 3) = dz;
  pcl::transformPointCloud(cloud, cloud, shift, true);
}

}  // namespace

// PCL orders the columns by decreasing variance, so for a mostly flat scan the third one is the
// surface normal and becomes z.
Eigen::Matrix3f kelvora::detail::principalAxes(const PointCloudPtr& cloud) {
  kelvora::detail::progressOut() << "PCAcalc start" << std::endl;
  pcl::PCA<pcl::PointXYZRGBA> pca;
  pca.setInputCloud(cloud);
  // PCL already replaces the third eigenvector by the cross product of the
  // first two, so the frame is right-handed.
  Eigen::Matrix3f axes = pca.getEigenVectors();
  kelvora::detail::progressOut() << "PCAcalc end" << std::endl;
  return axes;
}

Eigen::Matrix3f PCAcalc(const PointCloudPtr& cloud) {
  return kelvora::detail::principalAxes(cloud);
}

Eigen::Vector4f kelvora::detail::rotateAndZeroMeanHeight(const PointCloudPtr& cloud,
                                                         Eigen::Matrix3f rotation) {
  pcl::transformPointCloud(*cloud, *cloud, homogeneous(rotation.transpose()), true);
  // With no countable point the centroid stays at (0, 0, 0, 1) and the shift is
  // zero, so TransformBack remains the exact inverse.
  Eigen::Vector4f centroid(0.0f, 0.0f, 0.0f, 1.0f);
  // Taken after the rotation, so its z is the mean height along the third axis. The rotation turns
  // about the origin, and x and y are not centred.
  pcl::compute3DCentroid(*cloud, centroid);
  translateZ(*cloud, -centroid.z());
  return centroid;
}

Eigen::Vector4f Transformation(const PointCloudPtr& cloud, Eigen::Matrix3f rotation) {
  return kelvora::detail::rotateAndZeroMeanHeight(cloud, rotation);
}

// Runs the two steps in reverse order: the height shift was made in the rotated frame, so it must
// be undone before the rotation is.
void kelvora::detail::undoRotateAndZeroMeanHeight(const PointCloudPtr& cloud,
                                                  Eigen::Matrix3f rotation,
                                                  Eigen::Vector4f centroid) {
  const Eigen::Matrix3f inverse = kelvora::detail::invertByAdjugate(rotation);
  translateZ(*cloud, centroid.z());
  pcl::transformPointCloud(*cloud, *cloud, homogeneous(inverse.transpose()), true);
}

void TransformBack(const PointCloudPtr& cloud, Eigen::Matrix3f rotation, Eigen::Vector4f centroid) {
  kelvora::detail::undoRotateAndZeroMeanHeight(cloud, rotation, centroid);
}

Eigen::Matrix3f kelvora::detail::invertByAdjugate(Eigen::Matrix3f m) {
  // cofactor(i, j) in single precision
  Eigen::Matrix3f cofactor;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int r0 = (i + 1) % 3, r1 = (i + 2) % 3;
      const int c0 = (j + 1) % 3, c1 = (j + 2) % 3;
      // The cyclic indices already carry the cofactor's sign: for (0, 1) this is m12 * m20 - m10 *
      // m22, so no factor of -1 is applied.
      cofactor(i, j) = m(r0, c0) * m(r1, c1) - m(r0, c1) * m(r1, c0);
    }
  }
  // Expansion along the first row, summed in double. A singular matrix raises no error; its zero
  // determinant makes the divisions below give infinities or NaN.
  const double det = static_cast<double>(m(0, 0) * cofactor(0, 0)) +
                     static_cast<double>(m(0, 1) * cofactor(0, 1)) +
                     static_cast<double>(m(0, 2) * cofactor(0, 2));
  Eigen::Matrix3f inverse;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The swapped indices transpose the cofactors into the adjugate.
      inverse(i, j) = static_cast<float>(static_cast<double>(cofactor(j, i)) / det);
    }
  }
  return inverse;
}

Eigen::Matrix3f Inverse2(Eigen::Matrix3f m) { return kelvora::detail::invertByAdjugate(m); }

void kelvora::detail::rotateIntoFrame(const PointCloudPtr& cloud, Eigen::Matrix3f rotation) {
  kelvora::detail::progressOut() << "transformPc start " << std::endl;
  pcl::transformPointCloud(*cloud, *cloud, homogeneous(rotation.transpose()), true);
  kelvora::detail::progressOut() << "transformPc end " << std::endl;
}

void transformPc(const PointCloudPtr& cloud, Eigen::Matrix3f rotation) {
  kelvora::detail::rotateIntoFrame(cloud, rotation);
}

void kelvora::detail::levelInPrincipalFrame(PointCloudPtr& cloud) {
  progressOut() << "formRemoval start size: " << cloud->size() << std::endl;
  const Eigen::Matrix3f rotation = kelvora::detail::principalAxes(cloud);
  kelvora::detail::rotateIntoFrame(cloud, rotation);
  progressOut() << "formRemoval end " << std::endl;
}

void formRemovalPlane(PointCloudPtr& cloud) { kelvora::detail::levelInPrincipalFrame(cloud); }
