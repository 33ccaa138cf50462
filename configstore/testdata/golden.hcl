big = 1073741824
db {
  host = "localhost"
  port = 3306
}
enabled = true
hosts = ["a", "b"]
name = "jorv <&> \"q\""
ratio = 0.5
targetpoolid = 7
