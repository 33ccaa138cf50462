// agent settings
targetPoolID = 7
Name = "jorv <&> \"q\""
enabled = true
ratio = 0.5
big = 1073741824
hosts = ["a", "b",]
/* the database */
DB {
  Port = 3306
  host = "localhost"
}
